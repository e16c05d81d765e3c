#pragma once

#include "fileprovider/Item.h"
#include "sync/RemoteItem.h"

#include <memory>
#include <optional>

namespace vt {

// One file or folder of the drive as the system sees it, derived on every read from the
// server's record. The root item has no record.
class FileProviderItem final : public fp::Item {
public:
    explicit FileProviderItem(std::optional<RemoteItem> remote);

    // The drive's root folder: one object for the life of the process.
    static const std::shared_ptr<const FileProviderItem> &root();

    const std::optional<RemoteItem> &remote() const { return m_remote; }

    fp::ItemIdentifier itemIdentifier() const override;
    fp::ItemIdentifier parentItemIdentifier() const override;
    QString filename() const override;
    std::optional<fp::ContentType> contentType() const override;
    std::optional<qint64> documentSize() const override;
    fp::ItemCapabilities capabilities() const override;
    fp::ItemVersion itemVersion() const override;
    std::optional<QDateTime> creationDate() const override;
    std::optional<QDateTime> contentModificationDate() const override;
    std::optional<QVariantMap> userInfo() const override;
    std::optional<QStringList> decorations() const override;

    // An ISO 8601 date-time with or without fractional seconds, with a zone; none otherwise.
    static std::optional<QDateTime> parseServerDate(const QString &text);
    // The server numbers an item version was made from.
    static std::optional<qint64> versionNumber(const fp::ItemVersion &version);
    static std::optional<qint64> contentVersionNumber(const fp::ItemVersion &version);

    static bool isDownloadableTier(const QString &tier);
    static bool isDecoratedTier(const QString &tier);

private:
    const std::optional<RemoteItem> m_remote;
};

using FileProviderItemPtr = std::shared_ptr<const FileProviderItem>;

// A decimal integer with an optional sign and nothing else; none on overflow.
std::optional<qint64> parseDecimalInteger(const QString &text);

} // namespace vt
