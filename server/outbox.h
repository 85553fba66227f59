// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace tolvane::server {

// Delivers mail as one RFC 5322 .eml file per message into a directory, for servers
// without a mail relay; a local MTA or a person can pick the files up from there.
class Outbox {
public:
    explicit Outbox(std::string directory) : m_dir(std::move(directory)) {}

    // Creates the directory (mode 0700) when missing; false with `error` set when it cannot.
    bool prepare(std::string& error) const;
    // Writes the message atomically; the file is readable by the server's user only.
    bool send(const std::string& to, const std::string& subject, const std::string& text,
              std::string& error) const;

    const std::string& directory() const { return m_dir; }

private:
    std::string m_dir;
};

// An address fit for a mailbox and for a mail header: one "@", a dotted domain, and no
// white space, control or header-special characters.
bool isValidEmail(const std::string& email);

} // namespace tolvane::server
