// Compact JSON texts as the hosts write them (jsoncpp's compact form: no
// space outside strings, object members in sorted order), taken apart and
// compared without building values. Equal values have equal texts, so the
// texts of a state before and after compare as the values do, with no tree
// of a hundred thousand rules built for either. Anything else (a space, a
// malformed text) makes these fail, and the caller parses instead.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The members of an object text: each name as its quoted text, and its
// value's text, in the text's order. False when it is no compact object.
bool CompactMembers(std::string_view text,
                    std::vector<std::pair<std::string_view, std::string_view>> &members);

// DiffFields (changes.h) on two compact texts, as the changes' compact
// text in `out`; a state before of "null" is not known. False when a text
// is not compact JSON as the hosts write it.
bool DiffFieldsText(std::string_view before, std::string_view after, std::string &out);

// A JSON string's text as the string it stands for.
bool StringOfText(std::string_view quoted, std::string &text);
