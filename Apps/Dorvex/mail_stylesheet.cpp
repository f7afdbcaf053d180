/*
 * Holds the XSLT text that turns HTML into plain text, and its one compiled copy. Elements without
 * a template of their own only pass on their children's text; the more specific templates, also
 * the one for text inside pre, win by their higher default priority. Blanks are judged on the raw
 * text node and its nearest sibling elements: "Hello " before a b element keeps its last blank.
 * White space alone between two inline elements gives one blank, not two, because the second test
 * asks for non-empty text. The sheet must be loaded before it is used.
 */
#include "mail_stylesheet.h"

#include <cstring>
#include <libxml/parser.h>
#include <libxslt/xslt.h>

// HTML element names come lower-case out of the HTML parser.
const char kMailStylesheetText[] = R"XSL(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text" encoding="UTF-8"/>
  <xsl:preserve-space elements="*"/>

  <xsl:variable name="nl" select="'&#13;&#10;'"/>
  <xsl:variable name="ws" select="' &#9;&#10;&#13;'"/>

  <!-- Elements whose neighbouring text keeps one blank of its white space. -->
  <xsl:template name="is-inline">
    <xsl:param name="node"/>
    <xsl:for-each select="$node">
      <xsl:if test="self::a or self::em or self::strong or self::small or self::s or self::cite
                    or self::q or self::dfn or self::abbr or self::time or self::code
                    or self::var or self::samp or self::kbd or self::sub or self::sup
                    or self::i or self::b or self::u or self::mark or self::ruby or self::rt
                    or self::rp or self::bdi or self::bdo or self::span or self::img">1</xsl:if>
    </xsl:for-each>
  </xsl:template>

  <xsl:template match="*">
    <xsl:apply-templates select="*|text()"/>
  </xsl:template>

  <xsl:template match="text()">
    <xsl:variable name="text" select="normalize-space(.)"/>
    <xsl:variable name="after-inline">
      <xsl:call-template name="is-inline">
        <xsl:with-param name="node" select="preceding-sibling::*[1]"/>
      </xsl:call-template>
    </xsl:variable>
    <xsl:variable name="before-inline">
      <xsl:call-template name="is-inline">
        <xsl:with-param name="node" select="following-sibling::*[1]"/>
      </xsl:call-template>
    </xsl:variable>
    <xsl:if test="$after-inline = '1' and contains($ws, substring(., 1, 1))">
      <xsl:text> </xsl:text>
    </xsl:if>
    <xsl:value-of select="$text"/>
    <xsl:if test="$before-inline = '1' and $text != ''
                  and contains($ws, substring(., string-length(.), 1))">
      <xsl:text> </xsl:text>
    </xsl:if>
  </xsl:template>

  <xsl:template match="pre//text()">
    <xsl:value-of select="."/>
  </xsl:template>

  <xsl:template match="br|pre|div">
    <xsl:apply-templates select="*|text()"/>
    <xsl:value-of select="$nl"/>
  </xsl:template>

  <xsl:template match="p">
    <xsl:apply-templates select="*|text()"/>
    <xsl:value-of select="$nl"/>
    <xsl:value-of select="$nl"/>
  </xsl:template>

  <xsl:template match="a[@href]">
    <xsl:apply-templates select="*|text()"/>
    <xsl:text> &lt;</xsl:text>
    <xsl:value-of select="normalize-space(@href)"/>
    <xsl:text>&gt;</xsl:text>
  </xsl:template>

  <xsl:template match="img">
    <xsl:if test="@src">
      <xsl:text>[</xsl:text>
      <xsl:value-of select="normalize-space(@src)"/>
      <xsl:text>]</xsl:text>
      <xsl:if test="@alt">
        <xsl:text> (</xsl:text>
        <xsl:value-of select="normalize-space(@alt)"/>
        <xsl:text>)</xsl:text>
      </xsl:if>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
)XSL";

// Shared by the whole program and replaced without a lock here, so no transformation may be using
// it during a load or a free.
xsltStylesheetPtr g_mail_stylesheet = nullptr;

void load_mail_stylesheet() {
    // Freeing first also sets the pointer to null, so each failure below leaves no style sheet
    // instead of an outdated one.
    free_mail_stylesheet();
    // Our own text: parsed without network and without entity loading.
    xmlDocPtr doc =
        xmlReadMemory(kMailStylesheetText, static_cast<int>(std::strlen(kMailStylesheetText)),
                      "mail.xsl", nullptr, XML_PARSE_NONET);
    if (doc == nullptr)
        return;
    // The compiled style sheet owns the document; after a failure it is ours.
    g_mail_stylesheet = xsltParseStylesheetDoc(doc);
    // A failed compile has not taken over the document, so it would leak without this call.
    if (g_mail_stylesheet == nullptr)
        xmlFreeDoc(doc);
}

void free_mail_stylesheet() {
    if (g_mail_stylesheet != nullptr)
        xsltFreeStylesheet(g_mail_stylesheet);
    // Without this reset, a second call, or the one at the start of load_mail_stylesheet, would
    // free the same style sheet again.
    g_mail_stylesheet = nullptr;
}
