// Revisions of the settings: every read's answer is given a strong entity
// tag (RFC 9110), the hash of its exact data text, and a write may name the
// tag its change was based on (If-Match) so that a stale write is refused
// rather than silently undoing a change made in between.
#pragma once

#include <string>

// The entity tag of a read's data text: XXH3 128-bit in hex, quoted, as it
// goes into an ETag field ("\"0f3a...\"", 34 characters).
std::string RevisionOf(const char *data, size_t size);
std::string RevisionOf(const std::string &data);

// The read method whose answer is the revision of a write method of the
// same API and version: "load" for "save", "get" for every other write.
std::string RevisionReadOf(const std::string &writeMethod);

enum class IfMatch {
    Holds,      // "*", or one of the listed tags equals the current one
    Fails,      // well formed, and no listed tag equals the current one
    Malformed,  // neither "*" nor a comma-separated list of entity tags
};

// Evaluates an If-Match field value (several fields joined with ", ")
// against the current tag by strong comparison: a weak tag (W/"...")
// never matches.
IfMatch EvaluateIfMatch(const std::string &fieldValue, const std::string &currentTag);

// Whether a field value is a well-formed If-Match value.
bool IfMatchWellFormed(const std::string &fieldValue);
