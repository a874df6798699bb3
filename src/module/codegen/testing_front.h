// A front end for tests of the code generators: it formats with the gofmt of the Go on PATH (the same
// printer the real front end uses) and answers nothing else. It counts its calls, so tests can tell that
// nothing is formatted twice.
#pragma once

#include <stdexcept>
#include <string>

#include "base/environment.h"
#include "base/failure.h"
#include "base/process.h"
#include "module/frontend.h"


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
        spec.env = environment::process().vars;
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
