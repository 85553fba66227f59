// SPDX-License-Identifier: MIT
#include "server/outbox.h"

#include "server/crypto.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::server {

bool isValidEmail(const std::string& email)
{
    if (email.size() < 3 || email.size() > 254)
        return false;
    const auto at = email.find('@');
    if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos)
        return false;
    const std::string domain = email.substr(at + 1);
    const auto dot = domain.find('.');
    if (dot == std::string::npos || dot == 0 || domain.back() == '.')
        return false;
    for (unsigned char c : email) {
        if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == ',' || c == ';' || c == '(' ||
            c == ')' || c == '[' || c == ']' || c == '\\')
            return false;
    }
    return true;
}

bool Outbox::prepare(std::string& error) const
{
    if (::mkdir(m_dir.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st{};
        if (::stat(m_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return true;
        error = "outbox " + m_dir + " is not a directory";
        return false;
    }
    error = "cannot create outbox " + m_dir + ": " + std::strerror(errno);
    return false;
}

bool Outbox::send(const std::string& to, const std::string& subject, const std::string& text,
                  std::string& error) const
{
    if (!isValidEmail(to)) {
        error = "invalid recipient";
        return false;
    }
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    const std::string id = randomCode("abcdefghijklmnopqrstuvwxyz0123456789", 16);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

    std::string message = "From: Tolvane <no-reply@tolvane.invalid>\r\n"
                          "To: <" +
        to +
        ">\r\n"
        "Subject: " +
        subject +
        "\r\n"
        "Date: " +
        date +
        "\r\n"
        "Message-ID: <" +
        id +
        "@tolvane.invalid>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "\r\n";
    for (char c : text) {
        if (c == '\n')
            message += "\r\n";
        else
            message.push_back(c);
    }

    const std::string final = m_dir + "/" + std::to_string(ms) + "-" + id + ".eml";
    const std::string temp = m_dir + "/." + id + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::string("cannot write to the outbox: ") + std::strerror(errno);
        return false;
    }
    std::size_t written = 0;
    while (written < message.size()) {
        const ssize_t n = ::write(fd, message.data() + written, message.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = std::string("cannot write to the outbox: ") + std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), final.c_str()) != 0) {
        error = std::string("cannot write to the outbox: ") + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace tolvane::server
