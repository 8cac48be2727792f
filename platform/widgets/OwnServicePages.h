#pragma once

#include <QUrl>

// The pages of the person's own service, at the built-in host (OMBREL_FEED_HOST), reach the
// engine from that service alone. Every request for the built-in host that the reader or those
// pages make (a headline's page, a link, a picture) is turned to a scheme of the engine's own,
// whose answers are fetched the way the reader fetches headlines: through the account's socket,
// else over TCP from a listener of this account only. Another account's listener is asked
// nothing: the engine shows a page that says whose it is, as it does when the service does not
// answer. Other sites' pages get nothing of the service.

// Sets it up in the default profile. Call once, before anything makes a profile or a page.
void ServeOwnServicePages();

// Where the person sees url: a page of the own service at the built-in host's http address,
// any other URL as it is.
QUrl ShownUrl(const QUrl& url);
