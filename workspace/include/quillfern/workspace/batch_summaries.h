#pragma once
// What each batch operation of the workspace publishes when it ends, and the two list texts the
// batches put into the error text: failures (at most eight lines) and details (at most ten lines).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillfern {

// Many Live Photos of the photo library written into one folder.
struct BatchExportSummary {
    int total = 0;     // identifiers given to the run
    int succeeded = 0; // archives written and verified
    int failed = 0;    // == failures.size()
    std::filesystem::path destinationDirectory;
    std::vector<std::string> failures; // "<local identifier>: <error description>", in processing order
    bool operator==(const BatchExportSummary&) const = default;
};

// Many photo/video file pairs packed into one folder.
struct FinderBatchPackSummary {
    int mediaFiles = 0;           // images and movies the pairing classified
    int matchedPairs = 0;         // pairs the pairing returned
    int archivesCreated = 0;      // pairs whose archive was written and verified
    int failedArchives = 0;       // pairs whose archive was not written
    int unmatchedOrAmbiguous = 0; // issue texts of the pairing
    std::string outputFolderPath;
    std::vector<std::string> details; // the pairing's issues, then the failure texts in pair order
};

// Many archives restored into the photo library.
struct KestrumImportBatchSummary {
    int totalArchives = 0;
    int succeeded = 0;
    int failed = 0;
    std::vector<std::string> failures; // "<archive file name>: <error description>", in chosen order
};

// The texts are shown one a line, each in its display form (platform::displayLine: a line break in a
// quoted file name does not start a line of its own); what the summaries hold keeps them as they came.
// The first eight texts, one a line, and when there are more a last line
// "…and <count - 8> more failures.".
std::string failureListSummary(const std::vector<std::string>& failures);
// No value for no texts; otherwise the first ten, one a line, and when there are more a last line
// "…and <count - 10> more item(s).".
std::optional<std::string> detailListSummary(const std::vector<std::string>& details);

} // namespace quillfern
