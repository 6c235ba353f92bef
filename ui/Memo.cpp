/*
 * Keeps a plain-text box within a length counted as if each line break were CR LF, although the
 * document holds single break characters. The key, paste and input-method handlers pass incoming
 * text through Fit, which trims it to what Room reports before it is inserted. Text turns the
 * breaks into CR LF on the way out.
 */
#include "ui/Memo.hpp"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>

namespace tilemint {
namespace {

bool IsLineBreak(QChar c) {
    return c == u'\n' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator;
}

// Length as the generate action reads it: every line break is CR LF.
int CrLfLength(const QString& text) {
    int length = 0;
    for (QChar c : text) length += IsLineBreak(c) ? 2 : 1;
    return length;
}

}  // namespace

TMemo::TMemo(int maxLength, QWidget* parent) : QPlainTextEdit(parent), maxLength_(maxLength) {}

std::u16string TMemo::Text() const {
    QString text = toPlainText();
    text.replace(u'\n', QStringLiteral("\r\n"));
    return text.toStdU16String();
}

int TMemo::Length() const {
    return CrLfLength(toPlainText());
}

// The selection counts as free, since inserting replaces it: with a limit of 2000, 1999 used and 5
// selected, the room is 6. The result is negative when setPlainText has put in more than the
// limit, and Fit then keeps nothing.
int TMemo::Room() const {
    return maxLength_ - (Length() - CrLfLength(textCursor().selectedText()));
}

QString TMemo::Fit(QString text) const {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    int room = Room();
    qsizetype keep = 0;
    while (keep < text.size()) {
        const int cost = IsLineBreak(text[keep]) ? 2 : 1;
        if (cost > room) break;
        room -= cost;
        ++keep;
    }
    // A cut after a high surrogate would leave half a character, so that half is dropped too.
    if (keep > 0 && keep < text.size() && text[keep - 1].isHighSurrogate()) --keep;
    text.truncate(keep);
    return text;
}

void TMemo::keyPressEvent(QKeyEvent* event) {
    const bool lineBreak = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const QString typed = lineBreak ? QStringLiteral("\n") : event->text();
    const bool inserts = lineBreak || (!typed.isEmpty() && typed.front().isPrint());
    // Return costs two units, so with one left it is swallowed while a letter still goes in.
    if (inserts && Fit(typed).size() < typed.size()) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void TMemo::insertFromMimeData(const QMimeData* source) {
    if (!source || !source->hasText()) return;
    textCursor().insertText(Fit(source->text()));
    ensureCursorVisible();
}

void TMemo::inputMethodEvent(QInputMethodEvent* event) {
    const QString fitted = Fit(event->commitString());
    if (fitted.size() == event->commitString().size()) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    QInputMethodEvent cut(event->preeditString(), event->attributes());
    cut.setCommitString(fitted, event->replacementStart(), event->replacementLength());
    QPlainTextEdit::inputMethodEvent(&cut);
}

}  // namespace tilemint
