#pragma once

// Writing the product ini (its format: src/productini/productini.h) with QSettings, in the
// INI syntax the updater's reader takes.

#include <map>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariant>

#include "productini/inilines.h"

namespace hrwtool {

class ProductIni
{
public:
    // Keys are paths relative to the installation ("/"-separated), as QSettings reports them.
    // A line as the updater's own writer makes it (productini/inilines.h).
    void add(const productini::IniLine &line);
    bool has(const QString &section, const QString &key) const;

    // Writes the file with QSettings, then reads it back with the updater's reader and
    // compares every section, key and value, and parses it as the updater does; a
    // difference means the ini cannot carry a name and must not be published. A release
    // section must be one the updater reads (its values single fields, which updaters that do
    // not know it pass over as invalid lines).
    bool write(const std::string &path, std::string *error) const;

private:
    std::map<QString, std::map<QString, QVariant>> m_Sections;
};

// Why a relative path cannot be a key or a field of the product ini; empty when it can.
std::string iniNameProblem(const std::string &path);

// The product ini names of a product ("client" or "updater"), as the updater asks for them.
std::string productIniName(const std::string &product);
// The product as the release section names it ("client_linux_x86", "update_linux_x86").
std::string releaseProductName(const std::string &product);

// The names of the system's files (src/productini/filenames.h) for paths of the release.
std::string packedName(const std::string &path);
std::string signatureName(const std::string &path);
std::string signature256Name(const std::string &path);
std::string patchName(const std::string &path, const std::string &baseDigest);

} // namespace hrwtool
