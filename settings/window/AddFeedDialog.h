#pragma once

#include "SettingsEngine.h"

#include <QDialog>

#include <memory>
#include <optional>
#include <vector>

namespace Ui {
class AddFeedDialog;
}

class BackgroundWork;
class QPushButton;

// Finds the feeds behind an address in the background, shows each with its newest
// headlines, and hands back the one the person adds. The window stays usable meanwhile; the
// search can be cancelled.
class AddFeedDialog : public QDialog {
    Q_OBJECT
public:
    // name is where the feed will go, for the caption; proxy and noProxy as the configuration
    // says (empty: the environment's).
    AddFeedDialog(const QString& name, std::string proxy, std::vector<std::string> noProxy,
                  QWidget* parent);
    ~AddFeedDialog() override;

    // The candidate the person chose, once the dialog is accepted.
    const FeedCandidate* Chosen() const;

    // The words for a problem, as the dialog shows them.
    static QString Explain(FeedProblem problem);

private:
    void Find();
    void Cancel();
    void Found(Discovery discovery);
    void ShowPreview();
    void SetBusy(bool busy);

    std::unique_ptr<Ui::AddFeedDialog> ui;
    const std::string proxy_;
    const std::vector<std::string> noProxy_;
    QPushButton* addButton_;             // owned by the button box
    std::unique_ptr<FeedSearch> search_; // under way, which work_ runs
    std::unique_ptr<BackgroundWork> work_;
    std::vector<FeedCandidate> candidates_;
};
