/*
 * Reads the admin page's files from one folder and builds their answers, with revalidation by
 * entity tag. StaticAnswer has WebFolder::Read fetch the file, compares its tag with the request's
 * If-None-Match through IfNoneMatchNames, and picks 200, 304 or 404. Read checks a path twice: its
 * text before the file system is touched, then the place it resolves to, which catches links. File
 * content is read anew for each request, so a changed file gets its new tag at once.
 */
#include "serve/serve_static.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/loader.h"
#include "host/revision.h"

namespace {

// Matches the end of the name, case and all: "A.PNG" falls through to the general binary type.
const char *ContentTypeOf(const std::string &name)
{
    static const struct {
        const char *extension;
        const char *type;
    } kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},
    };
    for (const auto &entry : kTypes) {
        std::string extension = entry.extension;
        if (name.size() > extension.size() &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
            return entry.type;
        }
    }
    return "application/octet-stream";
}

// A relative path of plain names: no empty, "." or ".." parts, no part that
// starts with a dot, only printable characters without backslashes.
bool IsPlainRelativePath(const std::string &path)
{
    if (path.empty() || path.size() > 1024) {
        return false;
    }
    size_t start = 0;
    // `start` may equal the size, so that the empty part after a trailing slash is seen: for "a/"
    // the second round has start and end at 2 and refuses it. After the last part `start` is size
    // + 1, which ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end == start || path[start] == '.') {
            return false;
        }
        start = end + 1;
    }
    for (unsigned char c : path) {
        // Refuses control characters and the space; bytes from 0x80 up pass, so UTF-8 names work.
        if (c < 0x21 || c == 0x7f || c == '\\') {
            return false;
        }
    }
    return true;
}

// Empty when the path does not exist or cannot be resolved; Read takes that as not found.
std::string RealPath(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

}  // namespace

// The folder is resolved once, here. One that is created later, or a link that is pointed
// elsewhere, is not noticed until a new WebFolder is made.
WebFolder::WebFolder(const std::string &dir) : dir_(dir), realDir_(RealPath(dir)) {}

StaticFile WebFolder::Read(const std::string &relative) const
{
    StaticFile file;
    if (realDir_.empty() || !IsPlainRelativePath(relative)) {
        return file;
    }
    std::string real = RealPath(realDir_ + "/" + relative);
    // The slash test keeps out neighbours that share the prefix: with the folder /srv/web, the
    // path /srv/web-old/x matches the first 8 characters but has '-' where the slash must be. An
    // empty `real` fails the size test.
    if (real.size() <= realDir_.size() || real.compare(0, realDir_.size(), realDir_) != 0 ||
        real[realDir_.size()] != '/') {
        return file;
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the fstat on the open
    // descriptor then turns away whatever is not a regular file.
    int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return file;
    }
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        std::string body;
        char chunk[65536];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof(chunk))) > 0) {
            body.append(chunk, static_cast<size_t>(n));
        }
        // Only a read that reached the end of the file counts. After a read error `file` still has
        // its initial 404, so no partial body is sent.
        if (n == 0) {
            file.status = 200;
            file.contentType = ContentTypeOf(real);
            file.body.swap(body);
            file.etag = RevisionOf(file.body);
        }
    }
    close(fd);
    return file;
}

bool IfNoneMatchNames(const std::string &fieldValue, const std::string &etag)
{
    size_t at = 0;
    size_t end = fieldValue.size();
    auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (at < end && space(fieldValue[at])) {
        ++at;
    }
    while (end > at && space(fieldValue[end - 1])) {
        --end;
    }
    // The star counts only as the whole value; inside a list it is no quoted tag and makes the
    // value invalid.
    if (end - at == 1 && fieldValue[at] == '*') {
        return true;
    }
    bool named = false;
    bool any = false;
    while (at < end) {
        // Commas and blanks before a tag are skipped together, so empty list elements do no harm.
        if (fieldValue[at] == ',' || space(fieldValue[at])) {
            ++at;
            continue;
        }
        if (fieldValue.compare(at, 2, "W/") == 0) {
            at += 2;  // weak comparison: the opaque tags alone
        }
        if (at >= end || fieldValue[at] != '"') {
            return false;
        }
        size_t close = at + 1;
        while (close < end && fieldValue[close] != '"' &&
               static_cast<unsigned char>(fieldValue[close]) > 0x20 && fieldValue[close] != 0x7f) {
            ++close;
        }
        if (close >= end || fieldValue[close] != '"') {
            return false;
        }
        // Compared with its quotes, as `etag` has them too: W/"abc" names "abc". A match does not
        // return yet, because a malformed rest still makes the whole value name nothing.
        named = named || fieldValue.compare(at, close + 1 - at, etag) == 0;
        any = true;
        at = close + 1;
        while (at < end && space(fieldValue[at])) {
            ++at;
        }
        if (at < end && fieldValue[at] != ',') {
            return false;
        }
    }
    return any && named;
}

HttpAnswer StaticAnswer(const WebFolder &web, const std::string &relative,
                        const std::string *ifNoneMatch)
{
    StaticFile file = relative.empty() ? StaticFile() : web.Read(relative);
    HttpAnswer answer;
    answer.status = file.status;
    if (file.status == 200 && ifNoneMatch && IfNoneMatchNames(*ifNoneMatch, file.etag)) {
        answer.status = 304;
    } else if (file.status == 200) {
        answer.contentType = file.contentType;
        answer.body.swap(file.body);
    } else {
        answer.contentType = "text/plain; charset=utf-8";
        answer.body = "Not found\n";
    }
    AddCommonHeaders(answer);
    // Tests the file's status, not the answer's, so a 304 carries the ETag and no-cache as well.
    // The loop rewrites a field that AddCommonHeaders put there, so it has to come after that
    // call.
    if (file.status == 200) {
        for (auto &field : answer.headers) {
            if (field.first == "Cache-Control") {
                field.second = "no-cache";  // kept, and asked for again each time
            }
        }
        answer.headers.emplace_back("ETag", file.etag);
    }
    return answer;
}

std::string DefaultWebDir()
{
    std::string installed = HostProgramDir() + QARN_WEB_DIR_FROM_PROGRAM;
    struct stat info;
    if (stat(installed.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return installed;
    }
    // Not checked for existence: if this folder is missing too, WebFolder answers 404 for every
    // file.
    return QARN_WEB_DIR_SOURCE;
}
