#pragma once

#include "drive/Organization.h"
#include "sync/SyncAPI.h"

#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <optional>

namespace vt {

// The user's organizations from the backend's role rows, sorted by name (localised, case
// ignored, equal names in the server's order). Throws SyncAPIError: notSignedIn (no session,
// or 401), unreachable (no valid session could be had, or no answer), server (any other status,
// code "http_<status>"). A 200 whose body is not a list of rows gives an empty list.
// `session` empty: SessionStore::shared().validSession().
QCoro::Task<QList<Organization>> fetchOrganizations(SyncAPI::SessionProvider session = {});

// One role row; none when it has no usable id or its id is already in `seen` (the first row of
// an id wins). The id stands in for a missing name.
std::optional<Organization> organizationRow(const QJsonValue &row, QSet<QString> &seen);

void sortOrganizationsByName(QList<Organization> &organizations);

// Server error codes meaning the organization is not available to this user.
const QSet<QString> &unavailableCodes();

// Ids longer than this, empty, or holding "/", NUL or control characters name no folder or
// domain safely and are skipped; longer names count as missing.
constexpr int maxOrganizationIdLength = 128;
constexpr int maxOrganizationNameLength = 512;

} // namespace vt
