// The admin page's files: "/" answers index.html of the web folder and
// "/ui/PATH" the file PATH inside it. Only regular files inside the folder
// are served (no listings, no dot files, nothing outside it, also through
// links); every answer forbids sniffing and sets a strict content security
// policy. A file's answer carries an ETag, the hash of its content, and
// "Cache-Control: no-cache": a browser keeps the file and asks again with
// If-None-Match each time, and gets 304 without the body while the file
// is unchanged. A 404 is never kept (no-store).
#pragma once

#include <string>

#include "serve/route_types.h"

struct StaticFile {
    int status = 404;
    std::string contentType;
    std::string body;
    std::string etag;  // of the body, quoted; empty unless status is 200
};

class WebFolder {
public:
    // `dir` may be missing; then every file answers 404.
    explicit WebFolder(const std::string &dir);

    // The file at `relative` (the part after "/ui/", or "index.html").
    StaticFile Read(const std::string &relative) const;
    const std::string &Dir() const { return dir_; }

private:
    std::string dir_;
    std::string realDir_;
};

// The answer to a GET or HEAD of the file at `relative` ("" for none), given
// the request's If-None-Match field (null when it has none): 200 with the
// file, 304 without a body when a listed tag names its content, else 404.
HttpAnswer StaticAnswer(const WebFolder &web, const std::string &relative,
                        const std::string *ifNoneMatch);

// Whether an If-None-Match field value names `etag`: "*", or a list of
// entity tags one of which equals it by weak comparison (RFC 9110). A
// value that is no such list names nothing.
bool IfNoneMatchNames(const std::string &fieldValue, const std::string &etag);

// The folder that serve uses without --web-dir: the installed one when it
// exists, else the source tree's.
std::string DefaultWebDir();

