/*
 * Answers page requests on the asset scheme from a replaceable look-up. The setter and the request
 * callback share one process-wide look-up, which the callback reads anew on each request, so the
 * web context may be made before or after the source is set. Requests outside the expected origin,
 * or without a page, end as a not-found error.
 */
#include "toolkit/gtk/asset_scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "toolkit/app.h"
#include "util/url.h"

namespace tk::gtk {
namespace {

// Allocated once and never freed, so no destructor at exit can take it away while WebKit may still
// call in.
PageServer::Lookup& source() {
  static auto* lookup = new PageServer::Lookup;
  return *lookup;
}

void not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void answer(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // The pages' origin is the host "localhost" alone; nothing else is served.
  auto url = velk::url::parse(uri);
  if (!url.ok() || !url.value().host || *url.value().host != "localhost" || url.value().port || !source()) {
    not_found(request);
    return;
  }
  auto page = source()(PageServer::target_path(uri));
  if (!page) {
    not_found(request);
    return;
  }
  const auto size = static_cast<gint64>(page->body.size());
  // g_bytes_new copies the body, so the stream stays valid after `page` goes out of scope. Each
  // unref drops only this function's hold: the stream keeps the bytes and the response keeps the
  // stream.
  GBytes* bytes = g_bytes_new(page->body.data(), page->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, page->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page->mime.c_str());
  if (page->policy) soup_message_headers_append(headers, "Content-Security-Policy", page->policy->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

WebKitWebContext* web_context() {
  // The static initializer runs once, so the scheme is registered a single time, before a caller
  // can get the context to load a page with.
  static WebKitWebContext* context = [] {
    WebKitWebContext* c = webkit_web_context_new();
    const std::string scheme(kAssetScheme);
    webkit_web_context_register_uri_scheme(c, scheme.c_str(), answer, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return c;
  }();
  return context;
}

void set_asset_source(PageServer::Lookup lookup) { source() = std::move(lookup); }

}  // namespace tk::gtk
