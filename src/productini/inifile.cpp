#include "productini/inifile.h"

#include <QSet>

namespace {

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

// Keys and section names: "\" is "/", "%XX" and "%UXXXX" are characters; anything else stands
// for itself.
QString unescapedKey(const QByteArray &text, bool *valid)
{
    *valid = true;
    QString out;
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\\') {
            out += QLatin1Char('/');
        } else if (c == '%' && i + 2 < n && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += QChar(ushort(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else if (c == '%' && i + 5 < n && text[i + 1] == 'U' && isHex(text[i + 2]) && isHex(text[i + 3])
                   && isHex(text[i + 4]) && isHex(text[i + 5])) {
            ushort u = 0;
            for (int k = 2; k <= 5; ++k)
                u = ushort(u * 16 + hexValue(text[i + k]));
            out += QChar(u);
            i += 5;
        } else {
            // QSettings writes "%" only as the start of an escape; a lone one it reads its
            // own way.
            if (c == '%')
                *valid = false;
            out += QLatin1Char(c);
        }
    }
    return out;
}

// Keys QSettings lists but cannot give a value for, or gives under another name.
bool isUsableKey(const QString &key)
{
    return !key.isEmpty() && !key.startsWith(QLatin1Char('/')) && !key.endsWith(QLatin1Char('/'))
        && !key.contains(QLatin1String("//"));
}

// The typed forms QSettings writes for values that are no plain strings. A product ini holds
// strings only; of the typed forms, a string that starts with "@" ("@@...") and a byte array
// are read, any other is refused.
QVariant stringToVariant(const QString &s, bool *valid)
{
    if (!s.startsWith(QLatin1Char('@')))
        return s;
    if (s.startsWith(QLatin1String("@@")))
        return s.mid(1);
    if (!s.endsWith(QLatin1Char(')')))
        return s;
    if (s.startsWith(QLatin1String("@ByteArray(")))
        return s.mid(11, s.size() - 12).toLatin1();
    for (const char *typed : {"@Invalid(", "@Variant(", "@Rect(", "@Size(", "@Point(", "@DateTime("}) {
        if (s.startsWith(QLatin1String(typed)))
            *valid = false;
    }
    return s;
}

// One value: the text after "=" up to the end of its line (end), which quotes or a "\" at
// the end of a line may have carried over several lines.
QVariant readValue(const QByteArray &data, int begin, int end, bool *valid)
{
    *valid = true;
    const int n = end;
    int i = begin;
    QStringList elements;
    QString current;
    bool isList = false, inQuotes = false, quoted = false, started = false, afterQuote = false;
    int chopLimit = 0;

    const auto finishElement = [&] {
        if (!quoted) {
            while (current.size() > chopLimit
                   && (current.at(current.size() - 1) == QLatin1Char(' ')
                       || current.at(current.size() - 1) == QLatin1Char('\t')))
                current.chop(1);
        }
        elements << current;
        current.clear();
        quoted = started = afterQuote = false;
        chopLimit = 0;
    };
    // After the "\": an escaped character, a line continuation, or nothing.
    const auto escape = [&] {
        ++i;
        if (i >= n) {
            chopLimit = current.size();
            return;
        }
        const char c = data[i];
        if (isLineEnd(c)) {
            i += (c == '\r' && i + 1 < n && data[i + 1] == '\n') ? 2 : 1;
            return;
        }
        started = true;
        afterQuote = false;
        switch (c) {
        case 'a': current += QChar(7); break;
        case 'b': current += QChar(8); break;
        case 'f': current += QChar(12); break;
        case 'n': current += QChar(10); break;
        case 'r': current += QChar(13); break;
        case 't': current += QChar(9); break;
        case 'v': current += QChar(11); break;
        case '"': case '\'': case '?': case '\\': current += QLatin1Char(c); break;
        case 'x': {
            uint value = 0;
            int digits = 0;
            while (i + 1 < n && isHex(data[i + 1])) {
                value = value * 16 + uint(hexValue(data[++i]));
                ++digits;
            }
            if (digits)
                current += QChar(ushort(value & 0xffff));
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                uint value = uint(c - '0');
                while (i + 1 < n && data[i + 1] >= '0' && data[i + 1] <= '7')
                    value = value * 8 + uint(data[++i] - '0');
                current += QChar(ushort(value & 0xffff));
            }
            // Any other escaped character is dropped with its "\".
            break;
        }
        ++i;
        chopLimit = current.size();
    };

    while (i < n) {
        const char c = data[i];
        if (inQuotes) {
            if (c == '"') {
                inQuotes = false;
                afterQuote = true;
                chopLimit = current.size();
                ++i;
            } else if (c == '\\') {
                escape();
            } else {
                current += QLatin1Char(c);
                ++i;
            }
            continue;
        }
        if (isLineEnd(c))
            break;
        if (c == ';') {
            while (i < n && !isLineEnd(data[i]))
                ++i;
            break;
        }
        if (c == ',') {
            finishElement();
            isList = true;
            ++i;
            continue;
        }
        if (c == '"') {
            inQuotes = quoted = started = true;
            ++i;
            continue;
        }
        if (c == '\\') {
            escape();
            continue;
        }
        if ((c == ' ' || c == '\t') && (!started || afterQuote)) {
            ++i;
            continue;
        }
        current += QLatin1Char(c);
        started = true;
        afterQuote = false;
        ++i;
    }
    finishElement();

    if (!isList)
        return stringToVariant(elements.first(), valid);
    // "@@" stands for a leading "@" in a list of strings too; any other "@" makes it a list
    // of typed values.
    bool typed = false;
    for (const QString &e : qAsConst(elements))
        typed = typed || (e.startsWith(QLatin1Char('@')) && !e.startsWith(QLatin1String("@@")));
    if (!typed) {
        for (QString &e : elements) {
            if (e.startsWith(QLatin1String("@@")))
                e.remove(0, 1);
        }
        return elements;
    }
    QVariantList list;
    for (const QString &e : qAsConst(elements))
        list << stringToVariant(e, valid);
    return list;
}

} // namespace

IniFile IniFile::read(const QByteArray &data)
{
    IniFile ini;
    const auto fail = [&ini](int line, const QString &what) {
        if (ini.m_Error.isEmpty())
            ini.m_Error = QStringLiteral("line %1: %2").arg(line).arg(what);
    };
    const int n = data.size();
    int i = data.startsWith("\xef\xbb\xbf") ? 3 : 0;
    int line = 1;
    QString section; // "" or the name and "/"
    while (i < n && ini.m_Error.isEmpty()) {
        const char c = data[i];
        if (c == '\n' || c == '\r') {
            ++line;
            i += (c == '\r' && i + 1 < n && data[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == ';') {
            while (i < n && !isLineEnd(data[i]))
                ++i;
            continue;
        }
        if (c == '[') {
            int j = i + 1;
            while (j < n && data[j] != ']' && data[j] != ';' && !isLineEnd(data[j]))
                ++j;
            bool valid = true;
            const QString name = unescapedKey(data.mid(i + 1, j - i - 1), &valid);
            if (j >= n || data[j] != ']') {
                fail(line, QStringLiteral("a section name without \"]\""));
                break;
            }
            // QSettings lets a quote in a section line run on into the lines after it.
            if (!valid || !isUsableKey(name) || data.mid(i + 1, j - i - 1).contains('"')) {
                fail(line, QStringLiteral("an unreadable section name"));
                break;
            }
            while (j < n && !isLineEnd(data[j]))
                ++j;
            i = j;
            if (name.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0)
                section.clear();
            else if (name.compare(QLatin1String("%general"), Qt::CaseInsensitive) == 0)
                section = QStringLiteral("General/");
            else
                section = name + QLatin1Char('/');
            continue;
        }
        // A line runs to its end outside quotes, past a "\" at the end of a line, and stops
        // at a ";" outside quotes; its first "=" outside quotes divides key and value.
        const int start = i;
        int equals = -1, j = i, lines = 0;
        bool inQuotes = false;
        while (j < n) {
            const char d = data[j];
            if (d == '\\' && j + 1 < n) {
                if (isLineEnd(data[j + 1])) {
                    ++lines;
                    j += (data[j + 1] == '\r' && j + 2 < n && data[j + 2] == '\n') ? 3 : 2;
                    continue;
                }
                // A "\" takes the character after it out of the line's syntax, except an "="
                // after a key that ends in "\" (QSettings writes "/" so).
                if (equals >= 0 || data[j + 1] != '=') {
                    j += 2;
                    continue;
                }
            }
            if (d == '"') {
                inQuotes = !inQuotes;
            } else if (inQuotes) {
                if (d == '\n' || (d == '\r' && !(j + 1 < n && data[j + 1] == '\n')))
                    ++lines;
            } else if (isLineEnd(d) || d == ';') {
                break;
            } else if (d == '=' && equals < 0) {
                equals = j;
            }
            ++j;
        }
        const int end = j;
        while (j < n && !isLineEnd(data[j]))
            ++j;
        i = j;
        // QSettings passes over a line without "=", and so does this reader.
        if (equals >= 0) {
            bool validKey = true, validValue = true;
            const QString key = unescapedKey(data.mid(start, equals - start).trimmed(), &validKey);
            const QVariant value = readValue(data, equals + 1, end, &validValue);
            if (!validKey || !isUsableKey(section + key)) {
                fail(line, QStringLiteral("an unreadable key"));
                break;
            }
            if (!validValue) {
                fail(line, QStringLiteral("a value of a type other than text"));
                break;
            }
            ini.m_Keys.insert(section + key, value);
            ini.m_Lines.insert(section + key, line);
        }
        line += lines;
    }
    if (!ini.m_Error.isEmpty()) {
        ini.m_Keys.clear();
        ini.m_Lines.clear();
    }
    return ini;
}

QStringList IniFile::sections() const
{
    QSet<QString> seen;
    QStringList out;
    for (auto it = m_Keys.cbegin(); it != m_Keys.cend(); ++it) {
        const int slash = it.key().indexOf(QLatin1Char('/'));
        if (slash < 0)
            continue;
        const QString name = it.key().left(slash);
        if (!seen.contains(name)) {
            seen.insert(name);
            out << name;
        }
    }
    out.sort(Qt::CaseSensitive);
    return out;
}

QMap<QString, QVariant> IniFile::section(const QString &name) const
{
    QMap<QString, QVariant> out;
    const QString prefix = name + QLatin1Char('/');
    for (auto it = m_Keys.lowerBound(prefix); it != m_Keys.cend() && it.key().startsWith(prefix); ++it)
        out.insert(it.key().mid(prefix.size()), it.value());
    return out;
}

int IniFile::line(const QString &section, const QString &key) const
{
    return m_Lines.value(section + QLatin1Char('/') + key);
}
