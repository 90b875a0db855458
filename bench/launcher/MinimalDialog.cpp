// The yardstick for the launcher's start-up: the least a Qt 6 dialog program
// does to show a window of the same size with a picture, a label and two
// buttons. It ends as soon as its window is active, as the launcher does with
// /CONTINUE on an empty medium.
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

namespace {

class TMinimalDialog : public QDialog {
public:
  TMinimalDialog() {
    setFixedSize(380, 273);
    auto* picture = new QLabel(this);
    QImage image(380, 235, QImage::Format_RGB888);
    image.fill(Qt::darkBlue);
    picture->setPixmap(QPixmap::fromImage(image));
    picture->setGeometry(0, 0, 380, 235);
    (new QLabel(QStringLiteral("Verze 2.01.47"), this))->move(149, 215);
    (new QPushButton(QStringLiteral("Instalovat"), this))->setGeometry(116, 243, 75, 25);
    (new QPushButton(QStringLiteral("Konec"), this))->setGeometry(198, 243, 75, 25);
  }

protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::WindowActivate) {
      QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    }
    return QDialog::event(e);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  TMinimalDialog dialog;
  dialog.show();
  return QApplication::exec();
}
