// The floor of the start-up benchmark: the least a Qt 6 Widgets window of the program's size and controls
// costs to start. 655 x 337, with a label, a multi-line text box, two line edits, a combo box and a push
// button where the program has them; no network, no picture, no icon.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Floor"));
    window.setFixedSize(655, 337);
    (new QLabel(QStringLiteral("Data"), &window))->setGeometry(335, 8, 40, 13);
    (new QPlainTextEdit(QStringLiteral("Sample Data\n"), &window))->setGeometry(335, 24, 312, 105);
    (new QLineEdit(QStringLiteral("300"), &window))->setGeometry(335, 154, 69, 21);
    (new QLineEdit(QStringLiteral("300"), &window))->setGeometry(412, 154, 69, 21);
    auto* level = new QComboBox(&window);
    level->addItems({QStringLiteral("L"), QStringLiteral("M"), QStringLiteral("Q"), QStringLiteral("H")});
    level->setGeometry(337, 200, 310, 21);
    (new QPushButton(QStringLiteral("Generate"), &window))->setGeometry(572, 304, 75, 25);
    window.show();
    return app.exec();
}
