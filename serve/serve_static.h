// The admin page's files: "/" answers index.html of the web folder and
// "/ui/PATH" the file PATH inside it. Only regular files inside the folder
// are served (no listings, no dot files, nothing outside it, also through
// links); every answer forbids caching and sniffing and sets a strict
// content security policy.
#pragma once

#include <string>

struct StaticFile {
    int status = 404;
    std::string contentType;
    std::string body;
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

// The folder that serve uses without --web-dir: the installed one when it
// exists, else the source tree's.
std::string DefaultWebDir();

