#include "tools/productini.h"

#include "productini/filenames.h"
#include "productini/inifile.h"
#include "productini/productini.h"
#include "productini/releasesection.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace hrwtool {

void ProductIni::add(const productini::IniLine &line)
{
    m_Sections[line.section][line.key] = line.value;
}

bool ProductIni::has(const QString &section, const QString &key) const
{
    const auto found = m_Sections.find(section);
    return found != m_Sections.end() && found->second.count(key) != 0;
}

bool ProductIni::write(const std::string &path, std::string *error) const
{
    const QString file = QFile::decodeName(path.c_str());
    {
        QSettings settings(file, QSettings::IniFormat);
        for (const auto &section : m_Sections) {
            settings.beginGroup(section.first);
            for (const auto &line : section.second)
                settings.setValue(line.first, line.second);
            settings.endGroup();
        }
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            *error = "cannot write '" + path + "'";
            return false;
        }
    }

    // The file is a staging copy: the message names the ini by the name it is published under.
    const std::string name = QFileInfo(file).fileName().toStdString();
    auto mismatch = [&](const QString &section, const QString &what) {
        *error = "the product ini " + name + " cannot hold " + what.toStdString() + " in section [" +
                 section.toStdString() + "]: the updater reads it back differently";
        return false;
    };
    // Read back with the updater's own reader.
    QFile written(file);
    if (!written.open(QIODevice::ReadOnly)) {
        *error = "cannot read back '" + path + "'";
        return false;
    }
    const QByteArray bytes = written.readAll();
    const IniFile reader = IniFile::read(bytes);
    if (!reader.ok()) {
        *error = "the updater cannot read '" + path + "' (" + reader.error().toStdString() + ")";
        return false;
    }
    const QStringList groups = reader.sections();
    for (const auto &section : m_Sections) {
        if (!groups.contains(section.first))
            return mismatch(section.first, "the section name");
    }
    for (const QString &group : groups) {
        const auto expected = m_Sections.find(group);
        if (expected == m_Sections.end())
            return mismatch(group, "a section name");
        const QMap<QString, QVariant> keys = reader.section(group);
        for (auto key = keys.cbegin(); key != keys.cend(); ++key) {
            const auto line = expected->second.find(key.key());
            if (line == expected->second.end())
                return mismatch(group, "'" + key.key() + "'");
            const bool same = line->second.type() == QVariant::StringList
                                  ? key.value().toStringList() == line->second.toStringList()
                                  : key.value().toString() == line->second.toString();
            if (!same)
                return mismatch(group, "the value of '" + key.key() + "'");
        }
        for (const auto &line : expected->second) {
            if (!keys.contains(line.first))
                return mismatch(group, "'" + line.first + "'");
        }
    }
    // And the updater takes every line of it.
    productini::ProductIni parsed;
    QString problem;
    if (!productini::parse(bytes, &parsed, &problem)) {
        *error = "the updater refuses '" + path + "': " + problem.toStdString();
        return false;
    }
    if (groups.contains(productini::releaseSection)) {
        productini::ReleaseSection release;
        if (!productini::readReleaseSection(reader, &release, &problem)) {
            *error = "the updater refuses '" + path + "': " + problem.toStdString();
            return false;
        }
    }
    if (!parsed.invalidLines.isEmpty()) {
        *error = "the updater would pass over a line of section [" + parsed.invalidLines.first().toStdString() +
                 "] of " + name;
        return false;
    }
    return true;
}

std::string iniNameProblem(const std::string &path)
{
    // QSettings escapes whatever else a name holds ("#", "%", "?", spaces, backslashes,
    // control characters) and reads it back as written; write() checks that it does.
    if (QString::fromUtf8(path.data(), int(path.size())).toUtf8() != QByteArray(path.data(), int(path.size())))
        return "is not valid UTF-8";
    if (path.find(productini::fieldSeparator.toStdString()) != std::string::npos)
        return "contains \"::\", the product ini's field separator";
    const std::string patchSuffix = filenames::patchSuffix.toStdString();
    if (path.size() >= patchSuffix.size() && path.compare(path.size() - patchSuffix.size(), patchSuffix.size(), patchSuffix) == 0)
        return "ends in \"_patch_\", which marks patch lines";
    return std::string();
}

std::string productIniName(const std::string &product)
{
    return filenames::productIni(product == "client").toStdString();
}

namespace {
QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), int(text.size()));
}
} // namespace

std::string packedName(const std::string &path)
{
    return filenames::packed(fromUtf8(path)).toStdString();
}

std::string signatureName(const std::string &path)
{
    return filenames::signature(fromUtf8(path)).toStdString();
}

std::string signature256Name(const std::string &path)
{
    return filenames::signature256(fromUtf8(path)).toStdString();
}

std::string patchName(const std::string &path, const std::string &baseDigest)
{
    return filenames::patch(fromUtf8(path), fromUtf8(baseDigest)).toStdString();
}

std::string releaseProductName(const std::string &product)
{
    return product == "client" ? "client_linux_x86" : "update_linux_x86";
}

} // namespace hrwtool
