#include "own_cgroup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kernel_file.h"

namespace linux_layer {

namespace {

// Whether word stands among the comma-separated words of list.
bool HasWord(const std::string& list, const char* word) {
    const size_t length = std::strlen(word);
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) {
            end = list.size();
        }
        if (end - at == length && list.compare(at, length, word) == 0) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// The lines of a kernel file, read with the bounded reader; false where it
// cannot be read.
bool ReadLines(const char* path, std::string* text) {
    char* read = ReadKernelFile("%s", path);
    if (read == nullptr) {
        return false;
    }
    *text = read;
    std::free(read);
    return true;
}

// The next line of text from *at on, without its line feed.
bool NextLine(const std::string& text, size_t* at, std::string* line) {
    if (*at >= text.size()) {
        return false;
    }
    size_t end = text.find('\n', *at);
    if (end == std::string::npos) {
        end = text.size();
    }
    *line = text.substr(*at, end - *at);
    *at = end + 1;
    return true;
}

// The space-separated fields of a line.
size_t Fields(const std::string& line, std::string* fields, size_t most) {
    size_t count = 0;
    for (size_t at = 0; at < line.size() && count < most;) {
        const size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) {
            fields[count++] = line.substr(at, end - at);
        }
        at = end + 1;
    }
    return count;
}

bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

// The mount table writes a space, a tab, a line feed and a backslash in a
// path as \040, \011, \012 and \134.
std::string Unescaped(const std::string& field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
            IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
            path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

} // namespace

bool OwnV1CgroupDir(const char* controller, std::string* dir) {
    std::string text;
    if (!ReadLines("/proc/self/cgroup", &text)) {
        return false;
    }
    // hierarchy-id:controllers:path; the cgroup2 tree's line has no
    // controllers.
    std::string path;
    std::string line;
    for (size_t at = 0; path.empty() && NextLine(text, &at, &line);) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second != std::string::npos &&
            HasWord(line.substr(first + 1, second - first - 1), controller)) {
            path = line.substr(second + 1);
        }
    }
    if (path.empty() || !ReadLines("/proc/self/mountinfo", &text)) {
        return false;
    }
    // id parent major:minor root point options [optional fields] - type
    // source super-options; a v1 hierarchy's controllers are among its
    // super-options.
    for (size_t at = 0; NextLine(text, &at, &line);) {
        const size_t dash = line.find(" - ");
        std::string head[5];
        std::string tail[3];
        if (dash == std::string::npos || Fields(line.substr(0, dash), head, 5) < 5 ||
            Fields(line.substr(dash + 3), tail, 3) < 3 || tail[0] != "cgroup" ||
            !HasWord(tail[2], controller)) {
            continue;
        }
        const std::string root = Unescaped(head[3]);
        const std::string point = Unescaped(head[4]);
        if (root == "/") {
            *dir = path == "/" ? point : point + path;
            return true;
        }
        if (path.compare(0, root.size(), root) == 0 &&
            (path.size() == root.size() || path[root.size()] == '/')) {
            *dir = point + path.substr(root.size());
            return true;
        }
    }
    return false;
}

} // namespace linux_layer
