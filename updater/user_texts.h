// SPDX-License-Identifier: Apache-2.0
#pragma once

/// Every text PelmoUpdate shows a user (UTF-8, in the browser's language).

/// Message boxes.
inline constexpr char kMessageBoxCaption[] = "提示";
inline constexpr char kUpdateNoticeText[] = "Pelmo浏览器有最新的版本，是否更新?";
inline constexpr char kInstallFailedText[] = "文件覆盖失败";

/// The update dialog: its caption, buttons, and the text line for each stage of the check.
inline constexpr char kDialogCaption[] = "PelmoUpdate";
inline constexpr char kOkButtonText[] = "确定";
inline constexpr char kCancelButtonText[] = "取消";
inline constexpr char kDialogOpenedText[] = "静态";
inline constexpr char kFetchingVersionFileText[] = "正在获取升级信息…";
/// Also the text of the message box the dialog shows for that failure.
inline constexpr char kVersionFileFailedText[] = "获取升级信息失败";
/// The server's offer arrived but is not the maker's, or no longer valid: no check was made.
inline constexpr char kOfferRefusedText[] = "无法检查更新。";
inline constexpr char kUpToDateText[] = "当前已是最新版本。";
inline constexpr char kDownloadingText[] = "正在下载新版本…";
inline constexpr char kDownloadedText[] = "新版本已下载，将在下次启动浏览器时安装。";
inline constexpr char kDownloadFailedText[] = "下载失败，请稍后重试。";
inline constexpr char kPackageManagedText[] = "此安装由系统的软件包管理器更新。";

/// ui_mode without a display (standard error).
inline constexpr char kNoDisplayText[] = "PelmoUpdate: ui_mode needs a display";
