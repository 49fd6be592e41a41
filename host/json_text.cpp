/*
 * Parses a text as JSON after a scan of its brackets has refused deep nesting, so the parser's
 * recursion stays bounded whatever the input. ParseParamValue goes through ParseJsonText and
 * differs only when the text is not JSON, which it takes as a string. On a refusal `value` is left
 * as it was.
 */
#include "host/json_text.h"

#include <exception>
#include <json/reader.h>
#include <memory>

namespace {

// Whether arrays and objects in `text` nest deeper than `limit`; brackets
// inside strings do not count.
bool NestsDeeperThan(const std::string &text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 64, the 65th bracket open at once ends the scan.
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket must not take the depth below zero, or deeper nesting would
            // pass later.
            --depth;
        }
    }
    return false;
}

}  // namespace

JsonStatus ParseJsonText(const std::string &text, Json::Value &value)
{
    if (NestsDeeperThan(text, kMaxJsonDepth)) {
        return JsonStatus::TooDeep;
    }
    try {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        // Strict mode takes only an array or object at the root; turning strictRoot off lets in
        // plain values such as 5.
        builder["strictRoot"] = false;
        // Above the pre-check's limit, so the reader itself never throws
        // for nesting.
        builder["stackLimit"] = kMaxJsonDepth * 4;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string error;
        Json::Value parsed;
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &error)) {
            return JsonStatus::NotJson;
        }
        value.swap(parsed);
        return JsonStatus::Ok;
    } catch (const std::exception &) {
        return JsonStatus::NotJson;
    }
}

JsonStatus ParseParamValue(const std::string &text, Json::Value &value)
{
    JsonStatus status = ParseJsonText(text, value);
    if (status == JsonStatus::NotJson) {
        value = Json::Value(text);
        return JsonStatus::Ok;
    }
    return status;
}
