// Every error number the framework raises, by area. The message file
// Error.TXT holds a text for each, and a test checks both ways.
#pragma once

#include "QbBase.h"

#include <cstdint>

QUORB_BEGIN_API

// A failed call of a COM-style interface (QbOleError carries its code).
inline constexpr int32_t QbErrOleCall = 0;
// Typed parameters.
inline constexpr int32_t QbErrParamNoAccessor = 9;
inline constexpr int32_t QbErrParamUnknownKind = 1300;
inline constexpr int32_t QbErrParamAssign = 1301;
inline constexpr int32_t QbErrParamBadHex = 1302;
// Instance creation.
inline constexpr int32_t QbErrLibraryLoad = 1701;
inline constexpr int32_t QbErrClassNotInRepository = 1702;
inline constexpr int32_t QbErrProviderUnavailable = 1703;
inline constexpr int32_t QbErrClassNotRegistered = 1704;
inline constexpr int32_t QbErrClassLibraryLoad = 1705;
inline constexpr int32_t QbErrNoInterface = 1707;
inline constexpr int32_t QbErrNullClassId = 1708;
inline constexpr int32_t QbErrProviderVersion = 1709;
// Persistent objects.
inline constexpr int32_t QbErrPersistentClassUnknown = 1750;
inline constexpr int32_t QbErrPersistentClassMismatch = 1751;
inline constexpr int32_t QbErrPersistentAssign = 1752;
inline constexpr int32_t QbErrPersistentDamaged = 1753;
inline constexpr int32_t QbErrPersistentMemberRefused = 1754;
// Repository descriptors.
inline constexpr int32_t QbErrDescriptorNotReadable = 1801;
inline constexpr int32_t QbErrDescriptorNotWritable = 1802;
inline constexpr int32_t QbErrRepositoryLocked = 1803;
inline constexpr int32_t QbErrRepositoryLockFailed = 1804;
inline constexpr int32_t QbErrStorageFailed = 1805;
inline constexpr int32_t QbErrRepositoryBadValue = 1806;
inline constexpr int32_t QbErrRepositoryBadName = 1807;
// Setup archive.
inline constexpr int32_t QbErrArchiveFileExists = 7700;
inline constexpr int32_t QbErrArchiveFileMissing = 7701;
inline constexpr int32_t QbErrArchiveReadOnly = 7702;
inline constexpr int32_t QbErrArchiveWriteOnly = 7703;
inline constexpr int32_t QbErrArchiveEntryEmpty = 7704;
inline constexpr int32_t QbErrCreateFolder = 7705;
inline constexpr int32_t QbErrArchiveNameTooLong = 7706;
inline constexpr int32_t QbErrArchiveDamaged = 7707;
inline constexpr int32_t QbErrArchiveEntryExists = 7708;
inline constexpr int32_t QbErrArchiveEntryOutside = 7709;
inline constexpr int32_t QbErrArchiveTooLarge = 7710;
// TCP frames.
inline constexpr int32_t QbErrFrameHeader = 9800;
inline constexpr int32_t QbErrFrameTooLarge = 9801;
inline constexpr int32_t QbErrFrameInflatedTooLarge = 9802;
inline constexpr int32_t QbErrFrameTooLargeToSend = 9803;
// Buckets and collections.
inline constexpr int32_t QbErrBucketConversion = 10001;
inline constexpr int32_t QbErrCollectionDuplicate = 10002;

inline constexpr int32_t QbErrorNumbers[] = {
    QbErrOleCall,                QbErrParamNoAccessor,        QbErrParamUnknownKind,      QbErrParamAssign,
    QbErrParamBadHex,            QbErrLibraryLoad,           QbErrClassNotInRepository,
    QbErrProviderUnavailable,    QbErrClassNotRegistered,    QbErrClassLibraryLoad,
    QbErrNoInterface,            QbErrNullClassId,           QbErrProviderVersion,
    QbErrPersistentClassUnknown, QbErrPersistentClassMismatch, QbErrPersistentAssign,
    QbErrPersistentDamaged,      QbErrPersistentMemberRefused,
    QbErrDescriptorNotReadable,  QbErrDescriptorNotWritable, QbErrRepositoryLocked,
    QbErrRepositoryLockFailed,   QbErrStorageFailed,         QbErrRepositoryBadValue,
    QbErrRepositoryBadName,      QbErrArchiveFileExists,     QbErrArchiveFileMissing,
    QbErrArchiveReadOnly,        QbErrArchiveWriteOnly,      QbErrArchiveEntryEmpty,
    QbErrCreateFolder,           QbErrArchiveNameTooLong,    QbErrArchiveDamaged,
    QbErrArchiveEntryExists,     QbErrArchiveEntryOutside,   QbErrArchiveTooLarge,
    QbErrFrameHeader,            QbErrFrameTooLarge,         QbErrFrameInflatedTooLarge,
    QbErrFrameTooLargeToSend,    QbErrBucketConversion,      QbErrCollectionDuplicate,
};

QUORB_END_API
