/*
 * Presents a server record to the system as a file provider item; an item without a record stands
 * for the root of the drive, and the accessors give it fixed answers. itemVersion() packs the
 * server's version numbers into text that the system hands back later, and versionNumber() and
 * contentVersionNumber() read them out again, so the format and both readers must change together.
 */
#include "extension/FileProviderItem.h"

#include "foundation/Bundle.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <limits>

namespace vt {

using fp::ItemCapability;

namespace {

const QString &rootVersionText()
{
    static const QString text = QStringLiteral("root");
    return text;
}

// Dropping empty pieces shifts the later ones: "12..7" gives two pieces, not three, so
// contentVersionNumber() finds no number in it.
QStringList nonEmptyPieces(const QString &text, QChar separator)
{
    return text.split(separator, Qt::SkipEmptyParts);
}

} // namespace

// Takes an optional sign followed by ASCII digits and nothing else. Empty text, a lone sign,
// spaces and values outside 64 bits give none.
std::optional<qint64> parseDecimalInteger(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate towards the negative side, which holds one more value.
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        const int digit = c.unicode() - '0';
        // Tests before multiplying, since signed overflow is undefined. After the digits
        // 922337203685477580, an 8 still fits and gives the minimum, while a 9 is rejected.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so "9223372036854775808" gives none although
        // the same digits after a minus sign parse.
        if (value == std::numeric_limits<qint64>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

FileProviderItem::FileProviderItem(std::optional<RemoteItem> remote) : m_remote(std::move(remote)) {}

const std::shared_ptr<const FileProviderItem> &FileProviderItem::root()
{
    static const std::shared_ptr<const FileProviderItem> item = std::make_shared<const FileProviderItem>(std::nullopt);
    return item;
}

// "freezing" still counts as downloadable. "restored" is in this list and in the decorated one:
// its contents can be fetched and it still carries a badge.
bool FileProviderItem::isDownloadableTier(const QString &tier)
{
    return tier == QLatin1String("ready") || tier == QLatin1String("freezing") || tier == QLatin1String("restored");
}

bool FileProviderItem::isDecoratedTier(const QString &tier)
{
    return tier == QLatin1String("frozen") || tier == QLatin1String("restoring") || tier == QLatin1String("restored");
}

fp::ItemIdentifier FileProviderItem::itemIdentifier() const
{
    return m_remote ? fp::ItemIdentifier(m_remote->id) : fp::ItemIdentifier::rootContainer();
}

// A record without a parent lies at the top of the drive; the root names itself as its parent.
fp::ItemIdentifier FileProviderItem::parentItemIdentifier() const
{
    if (m_remote && m_remote->parent_id)
        return fp::ItemIdentifier(*m_remote->parent_id);
    return fp::ItemIdentifier::rootContainer();
}

QString FileProviderItem::filename() const { return m_remote ? m_remote->name : QStringLiteral("Vantrel Files"); }

std::optional<fp::ContentType> FileProviderItem::contentType() const
{
    if (!m_remote)
        return fp::ContentType::folder();
    const auto looked = fp::ContentType::fromFilenameExtension(fp::ContentType::pathExtension(m_remote->name));
    // A folder keeps the type of its extension just when that is a package type; one named
    // "Trip.jpg" stays a plain folder.
    if (m_remote->isFolder())
        return looked && looked->conformsToPackage() ? *looked : fp::ContentType::folder();
    // Only folders are folders: a file named like a package (".key", ".app") would otherwise
    // be shown as a folder that cannot be opened.
    if (!looked)
        return fp::ContentType::data();
    if (looked->conformsToDirectory())
        return fp::ContentType::of(fp::ContentType::Kind::data, looked->filenameExtension());
    return *looked;
}

std::optional<qint64> FileProviderItem::documentSize() const
{
    if (!m_remote)
        return std::nullopt;
    return m_remote->size_bytes;
}

fp::ItemCapabilities FileProviderItem::capabilities() const
{
    const fp::ItemCapabilities readWrite = fp::ItemCapabilities(ItemCapability::allowsReading) | ItemCapability::allowsWriting;
    if (!m_remote)
        return readWrite;
    const fp::ItemCapabilities readEvict = fp::ItemCapabilities(ItemCapability::allowsReading) | ItemCapability::allowsEvicting;
    const fp::ItemCapabilities all = readWrite | ItemCapability::allowsReparenting | ItemCapability::allowsRenaming
        | ItemCapability::allowsDeleting | ItemCapability::allowsEvicting;
    // A record that does not say whether it can change is treated as changeable.
    const bool canChange = m_remote->can_change.value_or(true);
    if (!canChange)
        return readEvict;
    // A folder's tier is not looked at, so it cannot take writing away from the folder.
    if (m_remote->isFolder() || isDownloadableTier(m_remote->tier))
        return all;
    // Archived contents cannot be replaced; the item can still move, be renamed and deleted.
    return all & ~fp::ItemCapabilities(ItemCapability::allowsWriting);
}

fp::ItemVersion FileProviderItem::itemVersion() const
{
    if (!m_remote)
        return {rootVersionText().toUtf8(), rootVersionText().toUtf8()};
    const RemoteItem &r = *m_remote;
    QString content;
    if (r.isFolder())
        content = QStringLiteral("folder");
    else if (r.content_sha256)
        content = *r.content_sha256;
    else
        content = QStringLiteral("v") + QString::number(r.version);
    // Version 12, tier "ready" and content version 7 give "12.ready.7"; without a content version
    // it is "12.ready.12". Including the tier makes a change of tier alone visible to the system.
    const QString metadata = QString::number(r.version) + QLatin1Char('.') + r.tier + QLatin1Char('.')
        + QString::number(r.content_version.value_or(r.version));
    return {content.toUtf8(), metadata.toUtf8()};
}

std::optional<QDateTime> FileProviderItem::creationDate() const
{
    if (!m_remote || !m_remote->created_at)
        return std::nullopt;
    return parseServerDate(*m_remote->created_at);
}

std::optional<QDateTime> FileProviderItem::contentModificationDate() const
{
    if (!m_remote || !m_remote->updated_at)
        return std::nullopt;
    return parseServerDate(*m_remote->updated_at);
}

std::optional<QVariantMap> FileProviderItem::userInfo() const
{
    if (!m_remote)
        return std::nullopt;
    return QVariantMap{{QStringLiteral("tier"), m_remote->tier}, {QStringLiteral("isFolder"), m_remote->isFolder()}};
}

std::optional<QStringList> FileProviderItem::decorations() const
{
    if (!m_remote || !isDecoratedTier(m_remote->tier))
        return std::nullopt;
    // The decoration's identifier is the bundle identifier, a dot and the tier, as in "a.b.frozen"
    // for the bundle "a.b".
    const QVariant id = Bundle::main().info.value(QStringLiteral("CFBundleIdentifier"));
    const QString bundleId = id.typeId() == QMetaType::QString ? id.toString() : QString();
    return QStringList{bundleId + QLatin1Char('.') + m_remote->tier};
}

std::optional<QDateTime> FileProviderItem::parseServerDate(const QString &text)
{
    // The internet date-time: a date, "T", a time with optional fraction, and a zone.
    static const QRegularExpression re(QStringLiteral(
        "\\A(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(?:\\.(\\d+))?(Z|[+-]\\d{2}:\\d{2})\\z"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    int ms = 0;
    // Pads and cuts the fraction to milliseconds: "5" becomes 500 and "123987" becomes 123,
    // without rounding.
    if (m.hasCaptured(7))
        ms = (m.captured(7) + QStringLiteral("00")).left(3).toInt();
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
    // The pattern checks just the digits' layout; month 13 or second 60 is rejected here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QString zone = m.captured(8);
    int offset = 0;
    if (zone != QLatin1String("Z")) {
        const int hours = zone.mid(1, 2).toInt();
        const int minutes = zone.mid(4, 2).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        // "+02:00" gives 7200 seconds, so 10:00 there becomes 08:00 UTC. Hours up to 23 pass the
        // check above, but QTimeZone accepts a narrower range, which the validity test below
        // catches.
        offset = (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    const QDateTime t(date, time, QTimeZone(offset));
    if (!t.isValid())
        return std::nullopt;
    return t.toUTC();
}

// Gives 12 for "12.ready.7", and none for the root, whose "root" is no number.
std::optional<qint64> FileProviderItem::versionNumber(const fp::ItemVersion &version)
{
    const QStringList pieces = nonEmptyPieces(QString::fromUtf8(version.metadataVersion), QLatin1Char('.'));
    if (pieces.isEmpty())
        return std::nullopt;
    return parseDecimalInteger(pieces.first());
}

std::optional<qint64> FileProviderItem::contentVersionNumber(const fp::ItemVersion &version)
{
    const QStringList pieces = nonEmptyPieces(QString::fromUtf8(version.metadataVersion), QLatin1Char('.'));
    // The content version is the third piece, so shorter text, such as the root's, has none.
    if (pieces.size() < 3)
        return std::nullopt;
    return parseDecimalInteger(pieces.at(2));
}

} // namespace vt
