// Parsing the JSON texts that the host receives (request bodies, query
// values, --params and --param), with a nesting limit, without exceptions.
#pragma once

#include <json/value.h>
#include <string>

// Arrays and objects nested deeper than this are refused before parsing.
const int kMaxJsonDepth = 64;

enum class JsonStatus { Ok, NotJson, TooDeep };

// Parses a whole text as one JSON value of any kind (strict: no comments,
// no trailing text, no duplicate keys).
JsonStatus ParseJsonText(const std::string &text, Json::Value &value);

// A single parameter value: JSON where the text parses as JSON, else the
// text itself as a string. TooDeep when it nests deeper than the limit.
JsonStatus ParseParamValue(const std::string &text, Json::Value &value);
