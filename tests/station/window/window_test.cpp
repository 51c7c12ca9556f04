#include "audio/audio_play_list.h"
#include "station/ini_file.h"
#include "station/media_files.h"
#include "station/playlist_file.h"
#include "station/station_settings.h"
#include "station/station_texts.h"
#include "station/window/sondrix_server.h"
#include "winmedia/mp3_in.h"
#include "winmedia/wm_streamed_out.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <tuple>

using namespace sondrix;
namespace fs = std::filesystem;

namespace {

std::string dataFolder() {
  return GetSondrixPath();
}

void writeFile(const fs::path& Path, const std::string& Bytes) {
  fs::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Bytes;
}

std::string readFile(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Renames a TrueType font in place: every family, full and PostScript name of its name table
// becomes Name (the strings only shrink, so each fits where the old one was).
bool renameFont(QByteArray& Font, const std::u16string& Name) {
  const auto u16 = [&Font](qsizetype at) {
    return static_cast<unsigned>(static_cast<unsigned char>(Font[at]) << 8 |
                                 static_cast<unsigned char>(Font[at + 1]));
  };
  const auto u32 = [&](qsizetype at) { return u16(at) << 16 | u16(at + 2); };
  const unsigned tables = u16(4);
  for (unsigned t = 0; t < tables; ++t) {
    const qsizetype record = 12 + 16 * static_cast<qsizetype>(t);
    if (Font.mid(record, 4) != QByteArrayLiteral("name"))
      continue;
    const qsizetype table = u32(record + 8);
    const unsigned count = u16(table + 2);
    const qsizetype strings = table + u16(table + 4);
    for (unsigned n = 0; n < count; ++n) {
      const qsizetype entry = table + 6 + 12 * static_cast<qsizetype>(n);
      const unsigned platform = u16(entry), id = u16(entry + 6);
      if (id != 1 && id != 4 && id != 6 && id != 16)
        continue;
      const bool wide = platform == 0 || platform == 3; // UTF-16BE; Macintosh names are 8-bit
      const unsigned length = static_cast<unsigned>(Name.size()) * (wide ? 2 : 1);
      if (length > u16(entry + 8))
        return false;
      qsizetype at = strings + u16(entry + 10);
      for (const char16_t c : Name) {
        if (wide)
          Font[at++] = static_cast<char>(c >> 8);
        Font[at++] = static_cast<char>(c & 0xFF);
      }
      Font[entry + 8] = static_cast<char>(length >> 8);
      Font[entry + 9] = static_cast<char>(length & 0xFF);
    }
    return true;
  }
  return false;
}

// A window whose outside world answers at once and records what it was asked.
struct Harness {
  QStringList Messages;
  QStringList OpenedUrls;
  QStringList FilesToOpen;
  QString FolderToPick;
  bool RealPortWarning = false; // the window's own box instead of an answer
  std::unique_ptr<TSondrixServer> Window;

  void open() {
    TSondrixServer::Hooks hooks;
    hooks.OpenFiles = [this] { return FilesToOpen; };
    hooks.PickFolder = [this] { return FolderToPick; };
    hooks.OpenUrl = [this](const QString& Url) { OpenedUrls.append(Url); };
    hooks.ShowMessage = [this](const QString&, const QString& Text) { Messages.append(Text); };
    if (!RealPortWarning)
      hooks.PortWarning = [] { return false; };
    hooks.AddressLookup = [] { return std::string("203.0.113.7"); };
    Window = std::make_unique<TSondrixServer>(hooks);
  }
  // Closes as the operator does: the settings and the playlist are written.
  void close() {
    Window->close();
    Window.reset();
  }
};

} // namespace

class WindowTest : public QObject {
  Q_OBJECT

private:
  std::unique_ptr<QTemporaryDir> FHome;

private Q_SLOTS:
  void init() {
    FHome = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", FHome->path().toUtf8());
  }
  void cleanup() { FHome.reset(); }

  void firstStartHasTheDefaults() {
    Harness h;
    h.open();
    TSondrixServer& w = *h.Window;
    QCOMPARE(w.b1->text(), QStringLiteral("Start"));
    QCOMPARE(w.pe->text(), QStringLiteral("8098"));
    QCOMPARE(w.be->text(), QStringLiteral("128"));
    QCOMPARE(w.mse->text(), QStringLiteral("0"));
    QVERIFY(!w.cb->isChecked());
    QCOMPARE(w.rname->text(), QStringLiteral("My Radio"));
    QCOMPARE(w.pos(), QPoint(0, 0));
    QCOMPARE(w.size(), QSize(624, 342));
    QCOMPARE(w.LanguageCode(), std::string("en"));
    QCOMPARE(w.gb->title(), QStringLiteral("Settings"));
    QCOMPARE(w.D_B->toolTip(), QStringLiteral("Удалить выделенные треки"));
    QCOMPARE(w.pl->count(), 0);
    QVERIFY(w.Station().ShowWarning());
    QVERIFY(h.Messages.isEmpty());
    QVERIFY(!w.Timer1->isActive());
    QCOMPARE(w.au->Input(), static_cast<TAuInput*>(w.MP3In1));
    QCOMPARE(w.wo->Port(), 8098u);
    // Without a system tray minimising keeps the window; a restore brings back a hidden one.
    w.show();
    w.minimize_app();
    QCOMPARE(w.isVisible(), !QSystemTrayIcon::isSystemTrayAvailable());
    w.hide();
    w.N1Click();
    QVERIFY(w.isVisible());
    QVERIFY(!w.ti->isVisible());
  }

  void settingsAndPlaylistSurviveARestart() {
    const std::string folder = dataFolder();
    // Values as other programs (or hands) write them, and lines the station must keep.
    writeFile(folder + "config.cfg",
              "; kept comment\r\n[Window]\r\nTop=40\r\nLeft=0x20\r\n"
              "[Settings]\r\nPort=0x1FA3\r\nBitrate=$A0\r\nMax=lots\r\n"
              "Random=2\r\nLanguage=ru\r\nExtra=keep me\r\n"
              "IcecastUrl=icecast://source:pw@127.0.0.1:9/live\r\n[Other]\r\nA=1\r\n");
    ::chmod((folder + "config.cfg").c_str(), 0644);
    const std::string name = "Радио, \"Кот\" = ; кошка";
    {
      Harness h;
      h.open();
      TSondrixServer& w = *h.Window;
      QCOMPARE(w.pe->value(), 8099);
      QCOMPARE(w.be->value(), 160);
      QCOMPARE(w.mse->value(), 0);
      QVERIFY(w.cb->isChecked());
      QCOMPARE(w.LanguageCode(), std::string("ru"));
      QCOMPARE(w.b1->text(), QStringLiteral("Запуск"));
      QCOMPARE(w.pos(), QPoint(32, 40));
      w.rname->setText(QString::fromStdString(name));
      w.mse->setValue(25);
      w.addtopl({QStringLiteral("/music/один.mp3"), QStringLiteral("/music/two.MP3")});
      h.close();
      QVERIFY(h.Messages.isEmpty());
    }
    const std::string config = readFile(folder + "config.cfg");
    QVERIFY(config.find("; kept comment") != std::string::npos);
    QVERIFY(config.find("Extra=keep me") != std::string::npos);
    QVERIFY(config.find("[Other]") != std::string::npos);
    QVERIFY(config.find("Port=8099") != std::string::npos);
    QVERIFY(config.find("Random=1") != std::string::npos);
    // The Icecast URL has no control: kept as it was, and with its password the file is the
    // owner's alone.
    QVERIFY(config.find("IcecastUrl=icecast://source:pw@127.0.0.1:9/live") != std::string::npos);
    struct stat info {};
    QCOMPARE(::stat((folder + "config.cfg").c_str(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0600u);
    const TPlaylistText saved = readPlaylistFile(folder + "playlist.spl");
    QCOMPARE(saved.Encoding, TPlaylistEncoding::Ansi);
    QCOMPARE(saved.Entries, (std::vector<std::string>{"/music/один.mp3", "/music/two.MP3"}));

    Harness again;
    again.open();
    QCOMPARE(again.Window->rname->text().toStdString(), name);
    QCOMPARE(again.Window->mse->value(), 25);
    QCOMPARE(again.Window->Entries(),
             QStringList({QStringLiteral("/music/один.mp3"), QStringLiteral("/music/two.MP3")}));
  }

  void aPlaylistKeepsTheEncodingItWasReadIn() {
    const std::string folder = dataFolder();
    writePlaylistFile(folder + "playlist.spl", {"/a/b.mp3", "/c/д.mp3"},
                      TPlaylistEncoding::Utf16BE);
    Harness h;
    h.open();
    QCOMPARE(h.Window->pl->count(), 2);
    h.Window->addtopl({QStringLiteral("/e/f.mp3")});
    h.close();
    const std::string bytes = readFile(folder + "playlist.spl");
    QCOMPARE(bytes.substr(0, 2), std::string("\xFE\xFF"));
    QCOMPARE(readPlaylistFile(folder + "playlist.spl").Entries,
             (std::vector<std::string>{"/a/b.mp3", "/c/д.mp3", "/e/f.mp3"}));
  }

  void anUnwritableSettingsFileIsReportedAndThePlaylistStillSaved() {
    const std::string folder = dataFolder();
    fs::create_directories(folder + "config.cfg"); // a folder where the file should be
    Harness h;
    h.open();
    h.Window->addtopl({QStringLiteral("/keep/me.mp3")});
    h.close();
    QCOMPARE(h.Messages.size(), 1);
    QVERIFY2(h.Messages[0].contains(QStringLiteral("config.cfg")), qPrintable(h.Messages[0]));
    QCOMPARE(readPlaylistFile(folder + "playlist.spl").Entries,
             std::vector<std::string>{"/keep/me.mp3"});
  }

  void anUnreadablePlaylistIsReportedAndTheWindowStillWorks() {
    const std::string folder = dataFolder();
    fs::create_directories(folder + "playlist.spl");
    writeFile(folder + "config.cfg", "[Settings]\r\nLanguage=xx\r\n");
    Harness h;
    h.open();
    QTRY_COMPARE(h.Messages.size(), 1);
    QVERIFY(h.Messages[0].contains(QStringLiteral("playlist.spl")));
    // An unknown language reads as English: the start button keeps a caption.
    QCOMPARE(h.Window->b1->text(), QStringLiteral("Start"));
    QCOMPARE(h.Window->LanguageCode(), std::string("en"));
  }

  void unreadableSettingsAndPlaylistAreBothReported() {
    const std::string folder = dataFolder();
    fs::create_directories(folder + "config.cfg");
    fs::create_directories(folder + "playlist.spl");
    Harness h;
    h.open();
    QTRY_COMPARE(h.Messages.size(), 2);
    QVERIFY2(h.Messages[0].contains(QStringLiteral("config.cfg")), qPrintable(h.Messages[0]));
    QVERIFY2(h.Messages[1].contains(QStringLiteral("playlist.spl")), qPrintable(h.Messages[1]));
  }

  // What the title bar shows: Qt appends an application display name set by the program to
  // every title that does not already end in it. Whether one was set shows when the
  // application name changes: an unset display name follows it.
  void titlesSayTheNameOnce() {
    configureApplication();
    const QString name = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("probe"));
    const QString displayName = QGuiApplication::applicationDisplayName();
    QCoreApplication::setApplicationName(name);
    const auto shown = [&](const QString& Title) {
      if (displayName == QStringLiteral("probe") || Title.endsWith(displayName))
        return Title;
      return Title + QStringLiteral(" \u2014 ") + displayName;
    };
    Harness h;
    h.open();
    QCOMPARE(shown(h.Window->windowTitle()), QStringLiteral("Sondrix Radio Station"));
    // On air the core sets the title with the link.
    const QString onAir = QStringLiteral("Sondrix Radio Station [mms://203.0.113.7:8098]");
    QCOMPARE(shown(onAir), onAir);
    QCOMPARE(shown(QString::fromStdString(h.Window->Station().Texts().WarningTitle)),
             QStringLiteral("Warning"));
  }

  // The dialog matches names case-sensitively: every pattern must take upper case too.
  void theAddDialogFilterTakesEveryFormatInAnyCase() {
    const std::string filter = openDialogFilter(stationTexts("en"));
    const QString all = QString::fromStdString(filter.substr(0, filter.find(";;")));
    const QStringList patterns =
        all.mid(all.indexOf(u'(') + 1).chopped(1).split(u' ', Qt::SkipEmptyParts);
    const auto accepted = [&](const QString& Name) {
      for (const QString& pattern : patterns)
        if (QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern))
                .match(Name)
                .hasMatch())
          return true;
      return false;
    };
    for (const char* name :
         {"a.mp3", "B.MP3", "c.SPL", "d.spl", "e.FLAC", "f.flac", "g.ogg", "h.Opus", "i.m4a",
          "j.AAC", "k.wav", "l.WMA", "m.m3u", "n.M3U8", "o.pls", "p.oga"})
      QVERIFY2(accepted(QString::fromUtf8(name)), name);
    for (const char* name : {"a.txt", "b.mp3.part", "c.jpg"})
      QVERIFY2(!accepted(QString::fromUtf8(name)), name);
  }

  void languagesSetEveryTextAndThePortCheckAddress() {
    Harness h;
    h.open();
    TSondrixServer& w = *h.Window;
    auto texts = [&w] {
      return QStringList{w.b1->text(),     w.gb->title(),    w.Label1->text(), w.Label2->text(),
                         w.Label3->text(), w.cb->text(),     w.a_b->text(),    w.F_b->toolTip(),
                         w.D_B->text(),    w.N1->text(),     w.N2->text(),     w.N3->text(),
                         w.Label4->text(), w.Label5->text(), w.cp->text()};
    };
    const QStringList english = texts();
    w.N5Click();
    const QStringList russian = texts();
    QCOMPARE(w.LanguageCode(), std::string("ru"));
    QCOMPARE(russian[0], QStringLiteral("Запуск"));
    QCOMPARE(russian[2], QStringLiteral("Порт"));
    for (qsizetype i = 0; i < english.size(); ++i) {
      QVERIFY2(!russian[i].isEmpty(), qPrintable(QString::number(i)));
      QVERIFY2(russian[i] != english[i], qPrintable(english[i]));
    }
    QCOMPARE(w.D_B->toolTip(), QStringLiteral("Удалить выделенные треки"));
    w.pe->setValue(9000);
    w.cpClick();
    QCOMPARE(h.OpenedUrls.last(),
             QStringLiteral("https://portchecker.co/ru/#l:port:data:203.0.113.7|9000"));
    w.English1Click();
    QCOMPARE(texts(), english);
    w.cpClick();
    QCOMPARE(h.OpenedUrls.last(),
             QStringLiteral("https://portchecker.co/#l:port:data:203.0.113.7|9000"));
  }

  // Every control's text, word for word, in both languages and back.
  void everyControlHasItsExactTextInBothLanguages() {
    Harness h;
    h.open();
    TSondrixServer& w = *h.Window;
    auto texts = [&w] {
      w.lue->setValue(w.lue->minimum());
      return QStringList{w.b1->text(),     w.gb->title(),    w.Label1->text(), w.Label3->text(),
                         w.Label2->text(), w.cb->text(),     w.a_b->text(),    w.F_b->toolTip(),
                         w.D_B->text(),    w.N1->text(),     w.N2->text(),     w.N3->text(),
                         w.Label5->text(), w.Label4->text(), w.cp->text(),     w.sg->title(),
                         w.Label6->text(), w.Label7->text(), w.tse->text(),    w.lue->text(),
                         w.D_B->toolTip(), w.F_b->text(),    w.windowTitle()};
    };
    const QStringList english{QStringLiteral("Start"),
                              QStringLiteral("Settings"),
                              QStringLiteral("Port"),
                              QStringLiteral("Bitrate"),
                              QStringLiteral("Max.listen."),
                              QStringLiteral("Shuffle"),
                              QStringLiteral("Add tracks..."),
                              QStringLiteral("Add from folder..."),
                              QStringLiteral("Remove selection"),
                              QStringLiteral("Show"),
                              QStringLiteral("About..."),
                              QStringLiteral("Exit"),
                              QStringLiteral("Link to the broadcast"),
                              QStringLiteral("Radio name"),
                              QStringLiteral("Check port"),
                              QStringLiteral("Sound"),
                              QStringLiteral("Loudness, LUFS"),
                              QStringLiteral("Crossfade, s"),
                              QStringLiteral("Trim silence"),
                              QStringLiteral("off"),
                              QStringLiteral("Удалить выделенные треки"),
                              QStringLiteral("..."),
                              QStringLiteral("Sondrix Radio Station")};
    const QStringList russian{QStringLiteral("Запуск"),
                              QStringLiteral("Настройки"),
                              QStringLiteral("Порт"),
                              QStringLiteral("Битрейт"),
                              QStringLiteral("Макс. слуш."),
                              QStringLiteral("Перемешать"),
                              QStringLiteral("Добавить треки..."),
                              QStringLiteral("Добавить треки из папки..."),
                              QStringLiteral("Удалить выделенное"),
                              QStringLiteral("Показать окно"),
                              QStringLiteral("О программе..."),
                              QStringLiteral("Выход"),
                              QStringLiteral("Ссылка на трансляцию"),
                              QStringLiteral("Название радиостанции"),
                              QStringLiteral("Проверка порта"),
                              QStringLiteral("Звук"),
                              QStringLiteral("Громкость, LUFS"),
                              QStringLiteral("Переход, с"),
                              QStringLiteral("Убирать тишину"),
                              QStringLiteral("выкл."),
                              QStringLiteral("Удалить выделенные треки"),
                              QStringLiteral("..."),
                              QStringLiteral("Sondrix Radio Station")};
    QCOMPARE(texts(), english);
    w.N5Click();
    QCOMPARE(texts(), russian);
    w.English1Click();
    QCOMPARE(texts(), english);
    w.language("ru");
    QCOMPARE(texts(), russian);
  }

  // The window's own port warning box: its texts, and what OK, Escape and closing do with the
  // tick. The box's answer is whether the warning shows again at the next start.
  void thePortWarningBoxAndHowItEnds() {
    installQtDispatcher(); // the failure's done event resets the window
    Harness h;
    h.RealPortWarning = true;
    h.open();
    TSondrixServer& w = *h.Window;
    // A start shows the box: a track that is not there fails only later, on the worker.
    w.addtopl({QStringLiteral("/music/missing.mp3")});
    w.pe->setValue(0);
    const auto start = [&w] {
      w.Station().SetShowWarning(true);
      w.b1->click();
      const bool idle = QTest::qWaitFor([&w] { return w.pe->isEnabled(); }, 15000);
      return idle && w.Station().ShowWarning();
    };
    struct Seen {
      QString Title, Text, Tick;
      bool Ticked = true;
    };
    // Runs the box, looking at it and then ending it with End(box).
    const auto run = [&start](const std::function<void(QMessageBox&)>& End, Seen& Got) {
      bool ran = false;
      QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || box->checkBox() == nullptr)
          return;
        ran = true;
        Got = {box->windowTitle(), box->text(), box->checkBox()->text(),
               box->checkBox()->isChecked()};
        End(*box);
      });
      const bool again = start();
      return std::pair{ran, again};
    };
    const auto tickThen = [](bool Tick, const std::function<void(QMessageBox&)>& Then) {
      return [Tick, Then](QMessageBox& Box) {
        Box.checkBox()->setChecked(Tick);
        Then(Box);
      };
    };
    const auto ok = [](QMessageBox& Box) { Box.button(QMessageBox::Ok)->click(); };
    const auto escape = [](QMessageBox& Box) { QTest::keyClick(&Box, Qt::Key_Escape); };

    Seen seen;
    auto [ran, again] = run(tickThen(false, ok), seen);
    QVERIFY(ran);
    QCOMPARE(seen.Title, QStringLiteral("Warning"));
    QCOMPARE(seen.Text, QStringLiteral("Please do not forget to check the port."));
    QCOMPARE(seen.Tick, QStringLiteral("Do not show this window"));
    QVERIFY(!seen.Ticked);
    QVERIFY(again);
    std::tie(ran, again) = run(tickThen(true, ok), seen);
    QVERIFY(ran && !again);
    // With one button, Escape is that button.
    std::tie(ran, again) = run(tickThen(true, escape), seen);
    QVERIFY(ran && !again);
    std::tie(ran, again) = run(tickThen(false, escape), seen);
    QVERIFY(ran && again);
    w.N5Click();
    std::tie(ran, again) = run(tickThen(false, ok), seen);
    QVERIFY2(ran && again, qPrintable(QStringLiteral("%1 %2").arg(ran).arg(again)));
    QCOMPARE(seen.Title, QStringLiteral("Внимание"));
    QCOMPARE(seen.Text, QStringLiteral("Пожалуйста, не забудьте проверить порт."));
    QCOMPARE(seen.Tick, QStringLiteral("Не показывать это окно"));
  }

  // A start that fails at once: a message box, and the window stays as it was.
  void aFailureAtStartIsAMessageAndTheWindowStaysIdle() {
    writeFile(dataFolder() + "config.cfg",
              "[Settings]\nIcecastUrl=http://source:hush@127.0.0.1:9/live\n");
    Harness h;
    h.open();
    TSondrixServer& w = *h.Window;
    w.addtopl({QStringLiteral("/music/a.mp3")});
    QVERIFY(h.Messages.isEmpty());
    w.b1->click();
    QCOMPARE(h.Messages.size(), 1);
    QVERIFY2(h.Messages[0].contains(QStringLiteral("Icecast")), qPrintable(h.Messages[0]));
    QVERIFY2(!h.Messages[0].contains(QStringLiteral("hush")), qPrintable(h.Messages[0]));
    QCOMPARE(w.b1->text(), QStringLiteral("Start"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Sondrix Radio Station"));
    QVERIFY(w.ling->text().isEmpty());
    QVERIFY(w.pl->isEnabled() && w.pe->isEnabled() && w.lue->isEnabled());
    QVERIFY(!w.Timer1->isActive());
    QVERIFY(!w.Station().wo->IsBusy());
    w.N5Click();
    QCOMPARE(w.b1->text(), QStringLiteral("Запуск"));
  }

  void theWindowPositionIsWrittenBack() {
    {
      Harness h;
      h.open();
      h.Window->move(55, 66);
      h.close();
    }
    const std::string config = readFile(dataFolder() + "config.cfg");
    const std::size_t window = config.find("[Window]");
    QVERIFY2(window != std::string::npos, config.c_str());
    QVERIFY2(config.find("Top=66", window) != std::string::npos, config.c_str());
    QVERIFY2(config.find("Left=55", window) != std::string::npos, config.c_str());
    Harness again;
    again.open();
    QCOMPARE(again.Window->pos(), QPoint(55, 66));
  }

  void playlistEditing() {
    Harness h;
    h.open();
    TSondrixServer& w = *h.Window;
    const fs::path dir = FHome->path().toStdString();
    writeFile(dir / "a.mp3", "x");
    writeFile(dir / "B.MP3", "x");
    writeFile(dir / "c.spl", "x");
    writeFile(dir / "d.wav", "x");
    writeFile(dir / "e.M3U", "#EXTM3U\r\n#EXTINF:1,T\r\nsub/f.FLAC\r\n");
    writeFile(dir / "n.txt", "x");
    fs::create_directories(dir / "folder.mp3");
    const auto p = [&dir](const char* Name) {
      return QString::fromStdString((dir / Name).string());
    };

    // Dropped: existing audio files in any case, playlists expanded in place; no folders or
    // other files.
    w.WMDropFiles({p("a.mp3"), p("B.MP3"), p("c.spl"), p("d.wav"), p("e.M3U"), p("n.txt"),
                   p("folder.mp3"), p("missing.mp3")});
    QCOMPARE(w.Entries(),
             QStringList({p("a.mp3"), p("B.MP3"), p("x"), p("d.wav"), p("sub/f.FLAC")}));
    // Drawn as file names, stored as paths.
    QCOMPARE(w.pl->item(0)->text(), QStringLiteral("a.mp3"));

    // Ctrl+A selects all, Delete removes the selection.
    w.pl->setFocus();
    QTest::keyClick(w.pl, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(w.pl->selectedItems().size(), 5);
    QTest::keyClick(w.pl, Qt::Key_Delete);
    QCOMPARE(w.pl->count(), 0);

    // The add dialog's paths, with a playlist expanded in place.
    writeFile(dir / "list.spl", "one.mp3\r\n/abs/two.mp3\r\n");
    h.FilesToOpen = {QStringLiteral("/first.mp3"), p("list.spl"), QStringLiteral("/last.flac")};
    w.Button1Click();
    QCOMPARE(w.Entries(),
             QStringList({QStringLiteral("/first.mp3"), p("one.mp3"),
                          QStringLiteral("/abs/two.mp3"), QStringLiteral("/last.flac")}));
    // Removing a middle selection keeps the rest in order.
    w.pl->clearSelection();
    w.pl->item(1)->setSelected(true);
    w.pl->item(2)->setSelected(true);
    w.Button2Click();
    QCOMPARE(w.Entries(),
             QStringList({QStringLiteral("/first.mp3"), QStringLiteral("/last.flac")}));

    // Web addresses in an imported playlist: named in the operator's language, the rest added.
    writeFile(dir / "web.pls",
              "[playlist]\nFile2=http://radio.example/live\nFile1=g.ogg\nFile3=h.opus\n");
    w.N5Click();
    h.FilesToOpen = {p("web.pls")};
    w.Button1Click();
    QCOMPARE(w.Entries().mid(2), QStringList({p("g.ogg"), p("h.opus")}));
    QCOMPARE(h.Messages.size(), 1);
    const QString refused = h.Messages.takeFirst();
    QVERIFY2(refused.startsWith(QString::fromUtf8("Веб-адреса")) &&
                 refused.contains(QStringLiteral("http://radio.example/live")),
             qPrintable(refused));
    w.English1Click();

    // A playlist that cannot be read: reported, what came before it stays.
    h.FilesToOpen = {QStringLiteral("/x.mp3"), p("missing.spl"), QStringLiteral("/y.mp3")};
    w.Button1Click();
    QCOMPARE(h.Messages.size(), 1);
    QVERIFY(h.Messages[0].contains(QStringLiteral("missing.spl")));
    QCOMPARE(w.Entries().last(), QStringLiteral("/x.mp3"));
  }

  void aFolderScanKeepsTheWindowResponsiveAndCanBeClosedMidway() {
    const fs::path dir = FHome->path().toStdString() + "/music";
    for (int i = 0; i < 3000; ++i)
      writeFile(dir / ("d" + std::to_string(i % 30)) / ("t" + std::to_string(i) + ".mp3"), "");
    writeFile(dir / "UPPER.MP3", "");
    Harness h;
    h.open();
    h.FolderToPick = QString::fromStdString(dir.string());
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(0);
    h.Window->F_bClick();
    ticker.stop();
    QCOMPARE(h.Window->pl->count(), 3000);
    QVERIFY(!h.Window->Entries().join(QString()).contains(QStringLiteral("UPPER")));
    QVERIFY2(ticks > 10, "the event loop ran during the scan");

    // Closing during a scan ends the scan, then the window closes and saves what it had.
    h.Window->show();
    h.Window->pl->clear();
    QTimer::singleShot(0, h.Window.get(), [&h] { h.Window->close(); });
    h.Window->F_bClick();
    const int kept = h.Window->pl->count();
    QVERIFY(kept < 3000);
    QTRY_VERIFY(!h.Window->isVisible());
    QCOMPARE(static_cast<int>(readPlaylistFile(dataFolder() + "playlist.spl").Entries.size()),
             kept);
  }

  // Renders the window in both languages for a person to look at, and checks that every
  // caption fits its control.
  void everyTextFitsItsControlInBothLanguages() {
    Harness h;
    h.open();
    TSondrixServer& w = *h.Window;
    w.addtopl({QStringLiteral("/music/Artist - A fairly long track title.mp3"),
               QStringLiteral("/music/second.mp3")});
    const QByteArray folder = qgetenv("SONDRIX_SCREENSHOT_DIR");
    for (const char* code : {"en", "ru"}) {
      w.language(code);
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      if (!folder.isEmpty())
        w.grab().save(QString::fromUtf8(folder) + QStringLiteral("/window-") +
                      QString::fromLatin1(code) + QStringLiteral(".png"));
      const auto fits = [](QWidget* Control, const QString& Text, int Room) {
        const int needed = Control->fontMetrics().horizontalAdvance(Text);
        if (needed > Room)
          qWarning("%s needs %d pixels, has %d", qPrintable(Text), needed, Room);
        return needed <= Room;
      };
      for (QPushButton* button : {w.b1, w.a_b, w.D_B, w.cp})
        QVERIFY(fits(button, button->text(), button->width() - 8));
      QVERIFY(fits(w.cb, w.cb->text(), w.cb->width() - 20));
      // Labels in the group end before the spin fields; the link label before the link field.
      for (QLabel* label : {w.Label1, w.Label2, w.Label3})
        QVERIFY(fits(label, label->text(), w.pe->x() - label->x() - 2));
      QVERIFY(fits(w.Label5, w.Label5->text(), w.ling->x() - w.Label5->x() - 2));
      QVERIFY(fits(w.gb, w.gb->title(), w.gb->width() - 16));
      QVERIFY(fits(w.Label4, w.Label4->text(), w.rname->width()));
      for (QLabel* label : {w.Label6, w.Label7})
        QVERIFY(fits(label, label->text(), w.lue->x() - label->x() - 2));
      QVERIFY(fits(w.tse, w.tse->text(), w.tse->width() - 20));
      QVERIFY(fits(w.sg, w.sg->title(), w.sg->width() - 16));
      // The lowest loudness reads "off" in the language, and fits its field.
      w.lue->setValue(w.lue->minimum());
      QCOMPARE(w.lue->text(), QString::fromStdString(stationTexts(code).LoudnessOffText));
      QVERIFY(fits(w.lue, w.lue->text(), w.lue->width() - 24));
    }
  }

  void soundSettingsSurviveARestart() {
    const std::string folder = dataFolder();
    // Out of range or unknown values fall back to the defaults.
    writeFile(folder + "config.cfg",
              "[Settings]\nPort=8098\nLoudness=-4\nCrossfade=11\nTrimSilence=0\n");
    {
      Harness h;
      h.open();
      TSondrixServer& w = *h.Window;
      QCOMPARE(w.lue->value(), -16);
      QCOMPARE(w.xfe->value(), 0);
      QVERIFY(!w.tse->isChecked());
      w.lue->setValue(w.lue->minimum());
      w.xfe->setValue(4);
      h.close();
    }
    const std::string config = readFile(folder + "config.cfg");
    QVERIFY(config.find("Loudness=off") != std::string::npos);
    QVERIFY(config.find("Crossfade=4") != std::string::npos);
    QVERIFY(config.find("TrimSilence=0") != std::string::npos);
    Harness again;
    again.open();
    QCOMPARE(again.Window->lue->value(), again.Window->lue->minimum());
    QCOMPARE(again.Window->xfe->value(), 4);
  }

  // Last: it runs the application's own event loop. Exit from the tray menu, with the window
  // hidden in the tray, must end it; a guard timer ends it otherwise, with another code.
  void tahomaIsDrawnAsItIsAndOtherSansesCondensed() {
    QFile file(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    if (!file.open(QIODevice::ReadOnly))
      QSKIP("DejaVu Sans is not installed");
    // Without Tahoma the wider DejaVu Sans stands in, condensed so the captions fit.
    const QFont standIn = windowFont(QFont());
    QVERIFY2(QFontInfo(standIn).family() != QStringLiteral("Tahoma"),
             "a real Tahoma is installed: this test needs a machine without it");
    QCOMPARE(standIn.stretch(), int(QFont::Condensed));
    // The same font under Tahoma's name is drawn as it is.
    QByteArray font = file.readAll();
    QVERIFY(renameFont(font, u"Tahoma"));
    QVERIFY(QFontDatabase::addApplicationFontFromData(font) >= 0);
    const QFont tahoma = windowFont(QFont());
    QCOMPARE(QFontInfo(tahoma).family(), QStringLiteral("Tahoma"));
    QVERIFY(tahoma.stretch() != int(QFont::Condensed));
  }

  void theIconIsTheInstalledThemesElseTheProgramsOwn() {
    const QStringList paths = QIcon::themeSearchPaths();
    const QString theme = QIcon::themeName();
    QTemporaryDir icons;
    QIcon::setThemeSearchPaths({icons.path()});
    QIcon::setThemeName(QStringLiteral("hicolor"));
    const auto pixel = [](const QIcon& Icon, int Size) {
      return Icon.pixmap(Size, Size).toImage().pixelColor(Size / 2, Size / 2);
    };
    {
      // Nothing installed: the pictures built in, at each of their sizes.
      Harness h;
      h.open();
      for (const int size : {16, 32, 64}) {
        const QImage own(QStringLiteral(":/sondrix/station%1.png").arg(size));
        QCOMPARE(h.Window->windowIcon()
                     .pixmap(size, size)
                     .toImage()
                     .convertToFormat(QImage::Format_ARGB32),
                 own.convertToFormat(QImage::Format_ARGB32));
      }
      QCOMPARE(pixel(h.Window->ti->icon(), 16), pixel(h.Window->windowIcon(), 16));
    }
    // The theme's picture, laid out as the package installs it.
    const QString folder = icons.path() + QStringLiteral("/hicolor");
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/32x32/apps")));
    writeFile((folder + QStringLiteral("/index.theme")).toStdString(),
              "[Icon Theme]\nName=Hicolor\nDirectories=32x32/apps\n\n"
              "[32x32/apps]\nSize=32\nContext=Applications\nType=Fixed\n");
    QImage installed(32, 32, QImage::Format_ARGB32);
    installed.fill(QColor(0, 200, 0));
    QVERIFY(installed.save(folder + QStringLiteral("/32x32/apps/sondrix-station.png")));
    QIcon::setThemeSearchPaths({icons.path()});
    {
      Harness h;
      h.open();
      QCOMPARE(pixel(h.Window->windowIcon(), 32), QColor(0, 200, 0));
      QCOMPARE(pixel(h.Window->ti->icon(), 16), QColor(0, 200, 0));
    }
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(theme);
  }

  void trayExitEndsTheEventLoop() {
    Harness h;
    h.open();
    h.Window->show();
    h.Window->hide(); // as minimize_app leaves it where a tray exists
    QTimer::singleShot(0, h.Window.get(), [&h] { h.Window->N3->trigger(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(5000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!h.Window->isVisible());
    QVERIFY(fs::exists(dataFolder() + "playlist.spl")); // the close saved
  }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
