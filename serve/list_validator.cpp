/*
 * Gives the polled lists an ETag made from the answer's body, and turns the answer into a 304 when
 * the client's If-None-Match already names that tag. The full answer is built first, so a match
 * saves sending the body, not making it.
 */
#include "serve/list_validator.h"

#include "host/revision.h"

bool IsPolledList(const std::string &path)
{
    return path == "/api/sessions" || path == "/api/bans" || path == "/api/activity";
}

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

bool NoneMatchNames(const std::string &field, const std::string &tag)
{
    // For W/"a", "b" the items tried are "a" and then "b". A trailing comma leaves an empty item,
    // which matches nothing.
    size_t at = 0;
    while (at < field.size()) {
        while (at < field.size() && (IsSpace(field[at]) || field[at] == ',')) {
            ++at;
        }
        size_t end = field.find(',', at);
        if (end == std::string::npos) {
            end = field.size();
        }
        size_t last = end;
        while (last > at && IsSpace(field[last - 1])) {
            --last;
        }
        std::string item = field.substr(at, last - at);
        // If-None-Match compares weakly: W/"x" names "x".
        if (item.compare(0, 2, "W/") == 0) {
            item.erase(0, 2);
        }
        if (item == "*" || (!item.empty() && item == tag)) {
            return true;
        }
        at = end;
    }
    return false;
}

HttpAnswer AnswerConditionally(const HttpRequest &request, const std::string &path,
                               HttpAnswer answer)
{
    if (request.method != "GET" || answer.status != 200 || !IsPolledList(path)) {
        return answer;
    }
    // Hashed before the body is cleared below; a 304 keeps this ETag.
    std::string tag = RevisionOf(answer.body);
    answer.headers.emplace_back("ETag", tag);
    const std::string *noneMatch = request.Header("If-None-Match");
    if (noneMatch && NoneMatchNames(*noneMatch, tag)) {
        answer.status = 304;
        answer.body.clear();
        answer.contentType.clear();
    }
    return answer;
}
