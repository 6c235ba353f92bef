#pragma once
// The window's data box, TMemo.

#include <QPlainTextEdit>
#include <QString>

#include <string>

class QMimeData;

namespace tilemint {

// A multi-line box holding at most MaxLength() characters, a line break counting as two (CR LF),
// however the text arrives: typing, pasting, dropping or an input method. Input that does not fit is
// cut to the room left, never splitting a surrogate pair. setPlainText is not limited.
class TMemo : public QPlainTextEdit {
public:
    explicit TMemo(int maxLength, QWidget* parent = nullptr);

    int MaxLength() const noexcept { return maxLength_; }
    // The whole text with CR LF between lines, as the generate action reads it.
    std::u16string Text() const;
    // Length of Text in UTF-16 units.
    int Length() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    int Room() const;
    QString Fit(QString text) const;

    int maxLength_;
};

}  // namespace tilemint
