// SPDX-License-Identifier: MIT
#pragma once
// `TelemetryEventCode`: the eight-digit event codes the program reports, and the fixed error
// texts some of them carry. One table, so that senders, tests and the server double agree.
namespace telemetry::event_code {

inline constexpr char kDownloadBegun[] = "11010000";  // value 7: with processor, memory, video card
inline constexpr char kJobPaused[] = "11020000";
inline constexpr char kJobContinued[] = "11030000";
inline constexpr char kLeftDuringJob[] = "11040000";
inline constexpr char kDownloadTick[] = "11050000";  // every 300 s of download time
inline constexpr char kJobFinished[] = "11060000";
inline constexpr char kInstallClicked[] = "11070000";
inline constexpr char kPartFinished[] = "11080000";
inline constexpr char kVerifyAccepted[] = "11100001";
inline constexpr char kVerifyDeclined[] = "11100002";
inline constexpr char kPartRepaired[] = "11100003";
inline constexpr char kAllVerified[] = "11100004";
inline constexpr char kPortMapped[] = "11390000";
inline constexpr char kAddressPublic[] = "11390001";
inline constexpr char kEngineInitFailed[] = "11400101";
inline constexpr char kResourceReleaseFailed[] = "11400190";
inline constexpr char kWebPieceBad[] = "11500101";
inline constexpr char kPeerPieceBad[] = "11500102";
inline constexpr char kPortMappingFailed[] = "11500105";
inline constexpr char kHostLookupFailed[] = "11500106";
inline constexpr char kPartMd5Mismatch[] = "11500201";
inline constexpr char kInstallerNotOpened[] = "11600101";
inline constexpr char kInstallerMissing[] = "11600102";
inline constexpr char kNetworkTimeout[] = "11990202";
inline constexpr char kDiskSpaceShort[] = "11990301";
inline constexpr char kAbnormalExit[] = "11990501";

// Fixed error texts (UTF-8).
inline constexpr char kTextInstallAlreadyVerified[] = "点击时已经验证过安装包分卷了";
inline constexpr char kTextRepairRounds[] = "修复次数：%d";
inline constexpr char kTextResourceRelease[] = "TVconf资源释放失败";
inline constexpr char kTextHostLookup[] = "ErrCode : (%lu) Host : (%s) ";
inline constexpr char kTextMd5Unmatched[] = "MD5 unmatched (%s)";
inline constexpr char kTextUnknownExit[] = "Unknow Exit, maybe crashed";

}  // namespace telemetry::event_code
