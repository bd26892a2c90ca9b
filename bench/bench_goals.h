#pragma once
// How every benchmark judges its goals: one line per goal ending in "goal met" or "goal NOT met",
// and a last line counting them. A missed goal does not change the exit status (0); a non-zero
// status means the benchmark could not run. scripts/bench.sh collects the "goal NOT met" lines.
#include <cstdarg>
#include <cstdio>

namespace quillfern::bench {

class Goals {
public:
    explicit Goals(const char* program) : program_(program) {}

    // Prints the formatted description of one goal followed by its verdict; returns `met`.
    bool judge(bool met, const char* format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list args;
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
        std::printf("  %s\n", met ? "goal met" : "goal NOT met");
        std::fflush(stdout);
        ++judged_;
        if (!met)
            ++missed_;
        return met;
    }

    int missed() const { return missed_; }

    // Prints the count of goals and missed goals; returns the exit status (0).
    int finish() const
    {
        std::printf("%s: %d goals judged, %d missed\n", program_, judged_, missed_);
        std::fflush(stdout);
        return 0;
    }

private:
    const char* program_;
    int judged_ = 0;
    int missed_ = 0;
};

} // namespace quillfern::bench
