// A front end for tests of the code generators: it formats with the gofmt of the Go on PATH (the same
// printer the real front end uses) and answers nothing else. It counts its calls, so tests can tell that
// nothing is formatted twice.
#pragma once

#include <stdexcept>
#include <string>

#include "base/failure.h"
#include "base/process.h"
#include "module/frontend.h"

extern char** environ;

namespace ostrel::module::testing {

class gofmtFront : public frontEnd {
public:
    int formats = 0;

    std::vector<fileSyntax> parse(const std::vector<std::string>&) override { throw std::logic_error("not a parser"); }
    packageFacts check(const std::string&, const std::string&) override { throw std::logic_error("not a checker"); }
    std::string format(const std::string& source) override {
        formats++;
        processSpec spec;
        spec.program = "gofmt";
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos) spec.env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        spec.input = source;
        spec.out = outputSink::capture();
        spec.err = outputSink::capture();
        processResult r = runProcess(spec);
        if (r.exitCode != 0) {
            std::string err = r.err;
            while (!err.empty() && err.back() == '\n') err.pop_back();
            throw error("format: " + err);
        }
        return r.out;
    }
};

}  // namespace ostrel::module::testing
