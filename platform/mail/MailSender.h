#pragma once

#include <QString>
#include <optional>
#include <string>

// Hands a text to the user's mail client as the body of a new message, through xdg-email.
class MailSender {
public:
    // Opens the mail client's compose window with body (UTF-8) and nothing else filled in, and
    // returns at once without a result. When the first call found no xdg-email on PATH, this
    // and every later call does nothing. Bodies too long for a command line are cut short and
    // end in a line "…".
    void Send(const std::string& body);
    // Opens the compose window for a mailto: URI (UTF-8) as a link gives it; the same way as Send.
    void Compose(const std::string& mailtoUri);

private:
    // Absolute path of xdg-email, or empty without one; looked up at the first Send.
    std::optional<QString> program_;
};
