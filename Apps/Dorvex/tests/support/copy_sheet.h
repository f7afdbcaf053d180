// A request style sheet that copies the request document: the fake runtime
// program reads what to do from the copy. For the daemon's tests and
// benchmarks.
#pragma once

inline constexpr char kCopySheet[] = R"(<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" omit-xml-declaration="yes"/>
  <xsl:template match="/"><xsl:copy-of select="*"/></xsl:template>
</xsl:stylesheet>)";
