#pragma once

#include <exception>
#include <string>

// Thrown by the LibTomCrypt wrappers; only the cryptographic set-up lets it escape.
class crypt_exception : public std::exception
{
public:
    explicit crypt_exception(std::string message) : m_Message(std::move(message)) {}
    const char *what() const noexcept override { return m_Message.c_str(); }

private:
    std::string m_Message;
};

// Registers what signature checks need with LibTomCrypt. Throws crypt_exception.
void initCrypto();
