#pragma once

#include "sync/UploadProgress.h"

#include <QByteArrayView>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <array>
#include <memory>

namespace vt {

using Sha256Digest = std::array<unsigned char, 32>;

constexpr qint64 hashChunkSize = 8388608; // 8 MiB: hashing memory does not grow with the file

Sha256Digest sha256Digest(QByteArrayView data);

// The digest's 32 bytes as 64 lowercase hexadecimal characters, in byte order.
QString sha256Hex(const Sha256Digest &digest);

// The SHA-256 of a whole local file, read in 8 MiB chunks on the calling thread; each chunk's
// byte count is added to `progress`. Throws FileError when the file cannot be opened or read.
QString sha256HexBlocking(const QString &filePath, UploadProgress *progress = nullptr);

// The same on the compute pool; the caller's loop stays free.
QCoro::Task<QString> sha256Hex(QUrl fileURL, std::shared_ptr<UploadProgress> progress = {});

} // namespace vt
