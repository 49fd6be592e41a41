// Safe reads of a request's parameter object: a member is present when it
// exists and is not null. A parameter value that is not an object has no
// members, so a lookup never throws.
#pragma once

#include <json/value.h>

inline const Json::Value &Member(const Json::Value &object, const char *key)
{
    static const Json::Value absent;
    if (!object.isObject()) {
        return absent;
    }
    const Json::Value *found = object.find(key, key + __builtin_strlen(key));
    return found ? *found : absent;
}

// A JSON text that holds no NUL character: a text with one would be cut
// short by every C string it is copied into.
inline bool IsText(const Json::Value &value)
{
    const char *begin = nullptr;
    const char *end = nullptr;
    return value.isString() && value.getString(&begin, &end) &&
           __builtin_memchr(begin, '\0', static_cast<size_t>(end - begin)) == nullptr;
}

// The member `key` of an answer object, made when missing. `key` must be a
// text that lives as long as the program (a literal or a constant table's
// entry): the answer then refers to it instead of holding a copy.
inline Json::Value &Field(Json::Value &object, const char *key)
{
    return object[Json::StaticString(key)];
}

inline bool IsPresent(const Json::Value &object, const char *key)
{
    return !Member(object, key).isNull();
}
