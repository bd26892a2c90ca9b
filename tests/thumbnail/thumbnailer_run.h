#pragma once
// Runs the built quillfern-thumbnailer program and collects its exit code and standard error.
#include "test_support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quillfern::test {

inline std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

struct ProgramRun {
    int exitCode = -1;
    std::string standardError;
};

// `environment` is put in front of the command as NAME=value words (already quoted).
inline ProgramRun runProgram(const std::string& commandLine, const std::filesystem::path& errorFile,
                             const std::string& environment = "") {
    ProgramRun run;
    runCommand(environment + (environment.empty() ? "" : " ") + commandLine + " 2>" + shellQuoted(errorFile.string()),
               &run.exitCode);
    const auto bytes = readFile(errorFile);
    run.standardError.assign(bytes.begin(), bytes.end());
    return run;
}

inline ProgramRun runThumbnailer(const std::vector<std::string>& arguments, const std::filesystem::path& errorFile,
                                 const std::string& environment = "") {
    std::string command = shellQuoted(QUILLFERN_THUMBNAILER);
    for (const auto& argument : arguments) {
        command.append(" ").append(shellQuoted(argument));
    }
    return runProgram(command, errorFile, environment);
}

} // namespace quillfern::test
