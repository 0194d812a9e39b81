/*
 * Points the process log at a file under the build tree when nothing has set it up yet. A
 * LogCapture lets a test read only what the log gained after the capture was built: it remembers
 * the file's size at that moment and later reads from that offset.
 */
#include "log_capture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qvLog2.h"

namespace qvtest {

const std::string& ensure_log() {
    if (qvLog2::logfile_name().empty()) {
        std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
        std::string dir = std::string(QV_BINARY_DIR) + "/test-logs";
        std::filesystem::create_directories(dir);
        std::string option = "--log-file=" + dir + "/" + program + ".log";
        const char* argv[] = {program.c_str(), option.c_str(), nullptr};
        qvLog2::setup(2, argv);
    }
    return qvLog2::logfile_name();
}

LogCapture::LogCapture() : file_(ensure_log()) {
    std::ifstream in(file_, std::ios::binary | std::ios::ate);
    // A missing file gives offset 0, so everything written later counts as captured.
    start_ = in ? static_cast<long>(in.tellg()) : 0;
}

std::string LogCapture::text() const {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(start_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> lines;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool LogCapture::contains(std::string_view needle) const {
    return text().find(needle) != std::string::npos;
}

// Splits at the first "): "; a line without it is returned whole.
std::string message_of(const std::string& line) {
    size_t at = line.find("): ");
    return at == std::string::npos ? line : line.substr(at + 3);
}

}  // namespace qvtest
