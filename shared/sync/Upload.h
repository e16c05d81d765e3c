#pragma once

#include "sync/RemoteItem.h"
#include "sync/SyncAPI.h"
#include "sync/UploadProgress.h"

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace vt {

constexpr qint64 defaultPartSize = 16777216; // 16 MiB

// Uploads the local file at `fileURL` as `name` in `parentId` (none: the top of the drive),
// replacing `replacesId`'s contents when given (`baseVersion` is sent only then). A multipart
// upload that fails on the way leaves "uploads/<key>.json" behind, and the next call for the
// same bytes, place and name resumes it. `progress`, when given, runs over 2 x max(size, 1):
// the hash, then the transfer. Fails with the failing step's error unchanged (FileError when
// the file cannot be measured or read for hashing).
QCoro::Task<WriteResult> upload(const SyncAPI &api, QUrl fileURL, std::optional<QString> parentId, QString name,
                                std::optional<QString> replacesId, qint64 baseVersion,
                                std::shared_ptr<UploadProgress> progress = {});

} // namespace vt
