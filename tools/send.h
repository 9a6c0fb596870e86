// What both command lines share: kivosmtp-send's own and the sendmail one.
#pragma once

#include <string>

#include "kivosmtp.h"
#include "options.h"
#include "report.h"

namespace kivosmtp::tool {

// The name messages begin with: kivosmtp-send, kivosmtp-sendmail or sendmail.
extern std::string gProgram;

// Whether argv[0] asks for the sendmail command line, and its base name.
bool IsSendmailName(const char *argv0);
std::string ProgramName(const char *argv0);

// The sendmail command line: recipients as arguments, the message on
// standard input.
int RunSendmail(int argc, char **argv);

// Reads a descriptor to its end; throws InputError naming `what`.
std::string ReadFd(int fd, const std::string &what);

// Puts the password or token of `options` into the request.
void AddSecret(const Options &options, KIVOSMTP &request);

// The library's per-send options from the command's; the texts stay owned
// by `options`, which must outlive the send.
KIVOSMTP_OPTIONS SendOptions(const Options &options);

// Sends; on failure prints the reason and returns the sysexits.h status.
int Send(KIVOSMTP &request, const KIVOSMTP_OPTIONS &sendOptions, const SendContext &context);

// -v copies the library's log to standard error; otherwise its debug lines
// stay out of the system log.
void StartLog(bool verbose);

// Releases the result's recipient list however the send ends.
class Result {
public:
    Result() { result_.size = sizeof result_; }
    ~Result() { KIVOSMTPFreeResult(&result_); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    KIVOSMTP_RESULT *get() { return &result_; }
    const KIVOSMTP_RESULT &operator*() const { return result_; }

private:
    KIVOSMTP_RESULT result_{};
};

}  // namespace kivosmtp::tool
