/*
 * Encodes the picture to PNG in memory before ReplaceFile is called, so a picture that fails to
 * encode never touches the chosen file. A failure comes back as an error code from ReplaceFile or
 * as an exception, and either way ends in one showMessage call.
 */
#include "ui/SavePicture.hpp"

#include "platform/Errors.hpp"
#include "platform/PngEncode.hpp"
#include "platform/ReplaceFile.hpp"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace tilemint {
namespace {

constexpr const char* SaveFailedFormat = "The picture could not be saved as \u201c%1\u201d: %2.";

QString SaveFailed(const QString& path, const QString& reason) {
    // Both values go in with one arg call, so a path that itself contains "%2" stays intact;
    // chained calls would put the reason inside it.
    return QString::fromUtf8(SaveFailedFormat).arg(QDir::toNativeSeparators(path), reason);
}

}  // namespace

QString DefaultSavePath() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // Qt may name a Pictures folder that does not exist, hence the second test.
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    return QDir(folder).filePath(QString::fromUtf8(SaveFileName));
}

void SavePictureAs(QWidget* parent, const Picture& picture,
                   const std::function<void(QWidget* parent, const QString& text)>& showMessage) {
    const QString start = DefaultSavePath();
    QFileDialog dialog(parent, QStringLiteral("Save Picture"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QStringLiteral("PNG picture (*.png)"));
    // Added when the typed name has no suffix: "code" becomes "code.png".
    dialog.setDefaultSuffix(QStringLiteral("png"));
    dialog.setDirectory(QFileInfo(start).absolutePath());
    dialog.selectFile(QFileInfo(start).fileName());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString path = dialog.selectedFiles().front();

    try {
        const std::vector<std::uint8_t> bytes = EncodePng(picture);
        const std::error_code failure =
            ReplaceFile(std::filesystem::path(QFile::encodeName(path).toStdString()), bytes);
        if (failure) showMessage(parent, SaveFailed(path, QString::fromLocal8Bit(failure.message())));
    } catch (const Error& error) {  // its text is a whole sentence of its own
        showMessage(parent, QString::fromUtf8(error.what()));
    } catch (const std::bad_alloc&) {
        // Standard containers report exhausted memory this way, outside the Error handler above.
        showMessage(parent, QString::fromUtf8(OutOfMemoryMessage));
    }
}

}  // namespace tilemint
