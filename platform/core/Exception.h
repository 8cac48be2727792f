#pragma once

#include <exception>
#include <string>

// The one base of every failure the reader reports: a message meant for the user.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message(std::move(message)) {}
    const char* what() const noexcept override { return Message.c_str(); }

    std::string Message;
};

// Replaces the first "%s" or "%d" of a message template; messages carry one placeholder at most.
std::string FormatMessage(const std::string& pattern, const std::string& value);
