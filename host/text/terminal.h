// The one way text reaches standard output and standard error: a stream
// buffer over the descriptor that passes everything written through
// escape(), line by line. Installed under std::cout and std::cerr, it
// covers every writer alike: the verbs' reports and messages, the command
// line parser's own errors and help, a library that prints. No control
// byte, escape sequence or invalid UTF-8 from a module, a file or an option
// reaches the terminal raw; only the line ends pass as they are. Text
// already printable (JSON and XML documents, whose writers escape their
// own strings) passes unchanged.
//
// It keeps the first write error, so that a command whose output was lost
// (a full disk, a closed pipe) can say so and fail.
#pragma once

#include <mutex>
#include <streambuf>
#include <string>

namespace panelhost::text {

class TerminalBuffer : public std::streambuf {
public:
    // `line_buffered`: each complete line is written at once (standard
    // error); otherwise text is held until the buffer fills or a flush.
    TerminalBuffer(int fd, bool line_buffered);
    ~TerminalBuffer() override;

    // The errno of the first failed write, 0 if none.
    int error() const;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    // Writes the complete lines held (all of the text when `everything`,
    // short of an unfinished UTF-8 sequence at its end).
    void drain(bool everything);
    void put(const std::string& bytes);

    int fd_;
    bool line_buffered_;
    std::string pending_;
    int error_ = 0;
    mutable std::mutex mutex_;
};

}  // namespace panelhost::text
