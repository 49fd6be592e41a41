// Small text helpers that the daemons' log readers share.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "activity/daemon_log.h"
#include "sim/files.h"

namespace qarnsim {
namespace live {

// A text shorter than the prefix compares unequal, so no length test is needed.
inline bool StartsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

inline bool EndsWith(const std::string &text, const char *suffix)
{
    size_t length = strlen(suffix);
    // The size is tested first: on a shorter text the subtraction would wrap and compare would
    // throw out_of_range.
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Reads the leading number and ignores what follows, so "5 bytes, 22.41KB/sec)" gives 5; a text
// that does not start with a number gives -1.
inline long long Number(const std::string &text)
{
    char *end = nullptr;
    long long value = strtoll(text.c_str(), &end, 10);
    return end == text.c_str() ? -1 : value;
}

// "... from 127.0.0.1 port 39044 ssh2" -> address and port.
inline bool FromAddressPort(const std::string &text, size_t from, std::string &address,
                            int &port)
{
    size_t at = text.find(" from ", from);
    if (at == std::string::npos) {
        return false;
    }
    size_t start = at + 6;
    size_t space = text.find(" port ", start);
    if (space == std::string::npos) {
        return false;
    }
    address = text.substr(start, space - start);
    port = static_cast<int>(Number(text.substr(space + 6)));
    // A port without digits has come back as -1 and fails here; address and port are already
    // overwritten by then.
    return !address.empty() && port > 0;
}

// The quoted name after `prefix` that ends where `suffix` starts (the last
// such place), or at the end of the text when `suffix` is empty.
inline bool QuotedName(const std::string &text, const char *prefix, const char *suffix,
                std::string &name, std::string &rest)
{
    if (!StartsWith(text, prefix)) {
        return false;
    }
    size_t start = strlen(prefix);
    size_t end;
    if (*suffix) {
        // The last match is taken so that a name containing the suffix's own text stays whole.
        end = text.rfind(suffix);
        if (end == std::string::npos || end < start) {
            return false;
        }
        rest = text.substr(end + strlen(suffix));
    } else {
        // When the prefix itself ends in a quote, a text of just the prefix passes the first test;
        // the length test rejects it.
        if (!EndsWith(text, "\"") || text.size() < start + 1) {
            return false;
        }
        end = text.size() - 1;
        rest.clear();
    }
    name = Unvis(text.substr(start, end - start));
    return true;
}


// "a/../b/./c" against "/x" -> "/x/b/c"; never above "/".
inline std::string ResolvePath(const std::string &cwd, const std::string &name)
{
    std::vector<std::string> parts;
    // An empty name stands for the folder itself. With cwd "/" the join gives "//a", whose empty
    // parts are skipped below.
    std::string joined = (name.empty() || name[0] != '/') ? cwd + "/" + name : name;
    for (const std::string &part : Split(joined, '/')) {
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // A ".." at the root is dropped: "../../b" against "/a" gives "/b".
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string path;
    for (const std::string &part : parts) {
        path += "/" + part;
    }
    return path.empty() ? "/" : path;
}

}  // namespace live
}  // namespace qarnsim
