#pragma once

#include "AggregatorConfig.h"
#include "SettingsEngine.h"

#include <QMainWindow>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Ui {
class SettingsWindow;
}

class BackgroundWork;
class QTimer;

// The window on the service's configuration: which feeds stand behind each of the reader's
// eight names, how often they are refreshed and how many headlines a name serves, with each
// feed's state as the running service reports it. Nothing is written before Save.
class SettingsWindow : public QMainWindow {
    Q_OBJECT
public:
    // Reads configFile. A file that cannot be read is shown with why, and the window only
    // shows until it is read again or the person chooses to start afresh.
    explicit SettingsWindow(std::filesystem::path configFile, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // The configuration as the window holds it, saved or not.
    const AggregatorConfig& Config() const { return config_; }
    bool Modified() const { return modified_; }
    // The file could not be read: nothing can be changed or saved.
    bool ReadOnly() const { return !unreadable_.isEmpty(); }

    // Shows the window in front, as when a second program was started on the same file.
    void Raise();
    // Reads the file again, dropping what was not saved.
    void Reload();

    // The file steps behind the actions' file dialogs; errors reach the error box.
    void ImportOpml(const QString& file);
    void ExportOpml(const QString& file);
    // Writes what the person changed into the file, in place; the rest of the file stays as
    // it is, and the previous file is kept as a backup. A file changed on disk since it was
    // read gives the choice of reading it again, writing over it, or neither. False when
    // nothing was written.
    bool Save();
    // Asks the service for the state of every feed, in the background.
    void RefreshStatus();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Reads fileText_ into the window, its feed URLs read by readUrl; a file that cannot be
    // read leaves the window empty and read-only.
    void ReadConfig(const FeedUrlReader& readUrl);
    void ReadFile();
    void ShowUnreadable();
    void StartAfresh();
    // The text to write over base, the file as it is on disk (nullopt: none); setAside says
    // that base cannot be read and is to be kept beside the new file.
    std::string TextOver(const std::optional<std::string>& base, bool& setAside) const;
    // Loads the engine: checks the feed URLs the window shows and asks the service for their
    // state.
    void StartEngine();
    void ConnectActions();
    int CurrentName() const;
    int CurrentFeed() const;
    void ShowName();
    void ShowStatusOf(int row);
    void UpdateActions();
    void Changed();
    void AddFeed();
    void RemoveFeed();
    void MoveFeed(int by);
    void MoveToName(int name);
    void StatusArrived(const std::string& document, const std::string& error);
    std::string ServiceUrl() const;
    // The current name's notification and filter, and what the preview shows of it.
    void ShowFilterOf(int name);
    void FilterEdited();
    void Preview();
    void PreviewArrived(int name, const Headlines& headlines, const QString& error);
    void ShowPreview();
    // The proxy's address and its password, each in its own field.
    void ShowProxy();
    void ProxyEdited();

    std::unique_ptr<Ui::SettingsWindow> ui;
    // The status requests and previews, run off the window's thread.
    std::unique_ptr<BackgroundWork> work_;
    const std::filesystem::path configFile_;
    // The file as last read or written; nullopt when there was none. A save writes the
    // person's changes into it, and only while the file on disk still holds it.
    std::optional<std::string> fileText_;
    // How config_'s feed URLs were read from fileText_.
    FeedUrlReader readUrl_;
    // Why the file cannot be read, with its line; empty when it can.
    QString unreadable_;
    // The person chose to replace the file that could not be read.
    bool afresh_ = false;
    AggregatorConfig config_;
    bool modified_ = false;
    // The service answered the last status request.
    bool serviceAnswered_ = false;
    // By feed URL. A title the person gave in an imported list stays; the service only fills in
    // the feeds' own titles where none is known.
    std::map<std::string, std::string> titles_;
    std::map<std::string, std::string> siteUrls_; // by feed URL, from an imported list
    // The service's state of each feed, by URL: the text of the state column.
    std::map<std::string, QString> states_;
    QTimer* statusTimer_; // child
    bool painted_ = false;
    // The status request under way, which work_ runs.
    std::unique_ptr<PageRequest> statusRequest_;
    // The preview's fetch of a name's feeds, which work_ runs; its headlines by name.
    std::unique_ptr<FeedSearch> previewSearch_;
    std::map<int, Headlines> previews_;
    QString previewError_;
    // The proxy's password as the file writes it (percent-encoded), or as the person typed it.
    std::string proxyPassword_;
};
