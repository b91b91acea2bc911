// A Qt 5 window holding one line edit, for the insertion tests: another
// toolkit's key handling and clipboard reading, as gtk_entry_client.cpp
// gives GTK's. The same protocol: it appends every new content of the edit
// to the file named by its argument, as "text <hex>" ("text" alone when
// empty), and prints "ready 0" on standard output once the edit has the
// keyboard focus. A second argument is the edit's first text.
#include <QApplication>
#include <QLineEdit>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  FILE* out = std::fopen(argv[1], "a");
  if (!out) return 2;
  QLineEdit edit;
  if (argc > 2) edit.setText(QString::fromUtf8(argv[2]));
  QObject::connect(&edit, &QLineEdit::textChanged, [out](const QString& text) {
    std::string hex;
    for (char c : text.toUtf8().toStdString()) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
      hex += b;
    }
    std::fprintf(out, "text%s%s\n", hex.empty() ? "" : " ", hex.c_str());
    std::fflush(out);
  });
  bool ready = false;
  auto check = [&] {
    if (ready || !edit.hasFocus() || QGuiApplication::applicationState() != Qt::ApplicationActive) return;
    ready = true;
    std::printf("ready 0\n");
    std::fflush(stdout);
  };
  QObject::connect(&app, &QApplication::focusChanged, check);
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, check);
  edit.show();
  edit.setFocus();
  return app.exec();
}
