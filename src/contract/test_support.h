// Helpers shared by the contract layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "base/failure.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testing/temp_dir.h"

namespace ostrel::contract::testing {

// Resolves a path under the source tree's manifest fixtures; OSTREL_SOURCE_DIR has to be defined
// when the tests are built.
inline std::filesystem::path fixture(const std::string& rel) {
    return std::filesystem::path(OSTREL_SOURCE_DIR) / "tests/fixtures/manifests" / rel;
}

// A temporary directory removed with its contents when the test ends.
class scratch : public ostrel::testing::tempDir {
public:
    std::string dir() const { return path().string(); }
    void write(const std::string& rel, const std::string& text) const {
        // Parent directories are made first, so rel may name a file in directories that do not
        // exist yet.
        std::filesystem::create_directories((path() / rel).parent_path());
        writeFileAtomic(path() / rel, text);
    }
};

// What a failed call reported.
struct outcome {
    // The defaults, exit 1 and code failed, stay when the thrown error carries no classification.
    // An outcome with failed false has an empty message and path.
    bool failed = false;
    std::string message;
    int exit = 1;
    std::string code = "failed";
    std::string path;
};

inline outcome run(const std::function<void()>& f) {
    outcome o;
    // Only error and its subclasses are caught; any other exception leaves run and fails the test.
    try {
        f();
    } catch (const error& e) {
        o.failed = true;
        o.message = e.message();
        if (const failure* c = e.classification()) {
            o.exit = c->exit;
            o.code = c->code;
            o.path = c->path;
        }
    }
    return o;
}

// Sets the member or element at a dotted path ("admin.pages.0.slug"), creating the last member when missing.
inline void setAt(json::value& root, const std::string& path, json::value v) {
    json::value* cur = &root;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = path.find('.', start);
        std::string seg = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        bool last = dot == std::string::npos;
        // An array segment must be the decimal index of an existing element: stoul throws on a
        // non-number and at throws past the end, so arrays are never extended.
        if (cur->isArray()) {
            cur = &cur->items().at(std::stoul(seg));
            if (last) *cur = std::move(v);
        } else if (last) {
            cur->set(seg, std::move(v));
        } else {
            json::value* next = cur->find(seg);
            // A missing intermediate member is created as an empty object, so setAt(root, "a.b",
            // v) on {} yields {"a":{"b":v}}.
            if (!next) next = &cur->set(seg, json::value::object());
            cur = next;
        }
        if (last) return;
        start = dot + 1;
    }
}

// Unlike setAt, creates nothing: each segment before the last must already exist. The last segment
// is erased from its parent; an array element is erased by index, which moves later elements down.
inline void eraseAt(json::value& root, const std::string& path) {
    std::size_t dot = path.rfind('.');
    json::value* parent = &root;
    if (dot != std::string::npos) {
        std::string head = path.substr(0, dot);
        std::size_t start = 0;
        while (true) {
            std::size_t d = head.find('.', start);
            std::string seg = head.substr(start, d == std::string::npos ? std::string::npos : d - start);
            parent = parent->isArray() ? &parent->items().at(std::stoul(seg)) : parent->find(seg);
            if (d == std::string::npos) break;
            start = d + 1;
        }
    }
    std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
    if (parent->isArray())
        parent->items().erase(parent->items().begin() + static_cast<long>(std::stoul(key)));
    else
        parent->erase(key);
}

}  // namespace ostrel::contract::testing
