#pragma once

#include "AggregatorConfig.h"
#include "SettingsEngine.h"

#include <QMainWindow>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace Ui {
class SettingsWindow;
}

class QTimer;

// The window on the service's configuration: which feeds stand behind each of the reader's
// eight names, how often they are refreshed and how many headlines a name serves, with each
// feed's state as the running service reports it. Nothing is written before Save.
class SettingsWindow : public QMainWindow {
    Q_OBJECT
public:
    // Reads configFile; a file that cannot be read is reported, and the window starts empty.
    explicit SettingsWindow(std::filesystem::path configFile, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // The configuration as the window holds it, saved or not.
    const AggregatorConfig& Config() const { return config_; }
    bool Modified() const { return modified_; }

    // The file steps behind the actions' file dialogs; errors reach the error box.
    void ImportOpml(const QString& file);
    void ExportOpml(const QString& file);
    // Writes the configuration; false when the person declined or it failed.
    bool Save();
    // Asks the service for the state of every feed, in the background.
    void RefreshStatus();

protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Reads configText_ into the window, its feed URLs read by readUrl; a file that cannot be
    // read is reported, and the window holds no feed.
    void ReadConfig(const FeedUrlReader& readUrl);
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
    void ProxyEdited();

    std::unique_ptr<Ui::SettingsWindow> ui;
    const std::filesystem::path configFile_;
    // The file as read at the start, once, until its feed URLs are checked; nullopt without one.
    std::optional<std::string> configText_;
    AggregatorConfig config_;
    bool modified_ = false;
    // The file on disk holds what the writer would not write (comments, hand-made layout).
    bool handEdited_ = false;
    std::map<std::string, std::string> titles_; // by feed URL
    // The service's state of each feed, by URL: the text of the state column.
    std::map<std::string, QString> states_;
    QTimer* statusTimer_; // child
    bool painted_ = false;
    // The status request under way, which statusWorker_ runs; stopping_ ends it early.
    std::unique_ptr<PageRequest> statusRequest_;
    std::atomic<bool> stopping_{false};
    std::thread statusWorker_;
    // The preview's fetch of a name's feeds, which previewWorker_ runs; its headlines by name.
    std::unique_ptr<FeedSearch> previewSearch_;
    std::thread previewWorker_;
    std::map<int, Headlines> previews_;
    QString previewError_;
};
