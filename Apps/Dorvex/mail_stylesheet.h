// The HTML-to-text style sheet of the mail sender, compiled into the program:
// it turns a parsed HTML mail body into the plain-text alternative of the
// message (text output, UTF-8, new lines as CR LF):
// - every element gives the text of its text and element children in order;
// - a text node gives its text with white space normalised, with one blank in
//   front when it began with white space after an inline element, and one
//   behind when it ended with white space before an inline element;
// - br, pre and div end with a new line, p with two; text inside pre is kept
//   as it is;
// - a link gives its content and " <href>"; an image with a source gives
//   "[src]" and " (alt)" when it has an alternative text.
#pragma once

#include <libxslt/xsltInternals.h>

// The style sheet's text.
extern const char kMailStylesheetText[];

// The compiled style sheet, or null when compiling it failed or before
// load_mail_stylesheet; freed by free_mail_stylesheet.
extern xsltStylesheetPtr g_mail_stylesheet;

// Compiles the style sheet into g_mail_stylesheet (freeing an earlier one). A
// failure leaves it null, silently: HTML mail then goes without a plain-text
// alternative.
void load_mail_stylesheet();

// Frees the compiled style sheet.
void free_mail_stylesheet();
