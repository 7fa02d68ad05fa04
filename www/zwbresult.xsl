<?xml version="1.0" encoding="UTF-8"?>
<!-- Renders a result document (or a SOAP reply holding result tables) as an HTML page: the
     request parameters, then per table its name and object and one HTML table of the rows,
     headed by the attribute names in the order they first appear (a row's Title included).
     Faults and error notes are shown as errors. Elements are matched by local name, so the
     namespaced tables of a SOAP reply render as well as those of a GET reply. Headers show
     the attribute names with "_" as spaces; numbers are right-aligned; a hub time stamp
     (CYYMMDDHHMMSSmmm, in a column whose name holds Time or TMSTMP) is followed by its
     readable form. The server applies this sheet for format=html. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes" doctype-system="about:legacy-compat"/>

  <!-- Columns of one table: the children of its rows, grouped by table and name. -->
  <xsl:key name="column" match="*[local-name()='ROW']/*"
           use="concat(generate-id(ancestor::*[local-name()='TABLE'][1]), '|', local-name())"/>

  <xsl:template match="/">
    <html>
      <head>
        <meta charset="utf-8"/>
        <title>websql result</title>
        <link rel="stylesheet" href="zwbstyle.css"/>
      </head>
      <body>
        <main>
          <xsl:apply-templates select="//*[local-name()='PARMS']"/>
          <xsl:apply-templates select="//*[local-name()='Fault'] | //*[local-name()='error']"/>
          <xsl:apply-templates
              select="//*[local-name()='TABLE'][not(ancestor::*[local-name()='ROW'])]"/>
          <xsl:if test="not(//*[local-name()='TABLE']) and not(//*[local-name()='Fault'])">
            <p class="empty">No result tables.</p>
          </xsl:if>
        </main>
      </body>
    </html>
  </xsl:template>

  <xsl:template match="*[local-name()='PARMS']">
    <h2>Request</h2>
    <table class="parms" id="parms">
      <xsl:for-each select="*">
        <tr><th><xsl:value-of select="local-name()"/></th><td><xsl:value-of select="."/></td></tr>
      </xsl:for-each>
    </table>
  </xsl:template>

  <xsl:template match="*[local-name()='Fault']">
    <div class="error" id="fault">
      <h2>Fault</h2>
      <p class="faultcode"><xsl:value-of select="*[local-name()='faultcode']"/></p>
      <p class="faultstring"><xsl:value-of select="*[local-name()='faultstring']"/></p>
      <xsl:if test="*[local-name()='detail']">
        <p class="detail"><xsl:value-of select="*[local-name()='detail']"/></p>
      </xsl:if>
    </div>
  </xsl:template>

  <xsl:template match="*[local-name()='error']">
    <div class="error"><p><xsl:value-of select="."/></p></div>
  </xsl:template>

  <xsl:template match="*[local-name()='TABLE']">
    <xsl:variable name="table" select="generate-id()"/>
    <xsl:variable name="columns"
        select="*[local-name()='DATA']/*[local-name()='ROW']/*[generate-id() =
                generate-id(key('column', concat($table, '|', local-name()))[1])]"/>
    <section class="table">
      <h2 class="name"><xsl:value-of select="@name"/></h2>
      <xsl:if test="@handle"><p class="handle">handle <xsl:value-of select="@handle"/></p></xsl:if>
      <p class="object"><xsl:value-of select="*[local-name()='OBJECT']"/></p>
      <xsl:apply-templates select="*[local-name()='PREDICATE']"/>
      <xsl:choose>
        <xsl:when test="*[local-name()='DATA']/*[local-name()='ROW']">
          <table class="rows" data-table="{@name}">
            <thead>
              <tr>
                <xsl:for-each select="$columns">
                  <th title="{local-name()}"><xsl:value-of select="translate(local-name(), '_', ' ')"/></th>
                </xsl:for-each>
              </tr>
            </thead>
            <tbody>
              <xsl:for-each select="*[local-name()='DATA']/*[local-name()='ROW']">
                <xsl:variable name="row" select="."/>
                <tr>
                  <xsl:for-each select="$columns">
                    <xsl:variable name="name" select="local-name()"/>
                    <xsl:variable name="cell" select="$row/*[local-name()=$name][1]"/>
                    <td>
                      <xsl:if test="$cell/@dt='number' and string(number($cell)) != 'NaN'"><xsl:attribute name="class">num</xsl:attribute></xsl:if>
                      <xsl:apply-templates select="$cell" mode="cell"/>
                    </td>
                  </xsl:for-each>
                </tr>
              </xsl:for-each>
            </tbody>
          </table>
        </xsl:when>
        <xsl:when test="*[local-name()='DATA']/*[local-name()='Situation']">
          <table class="events">
            <thead><tr><th>Situation</th><th>Origin</th><th>Atom</th><th>Status</th><th>Objects</th></tr></thead>
            <tbody>
              <xsl:for-each select="*[local-name()='DATA']/*[local-name()='Situation']">
                <tr>
                  <td><xsl:value-of select="@name"/></td>
                  <td><xsl:value-of select="@origin"/></td>
                  <td><xsl:value-of select="@atom"/></td>
                  <td><xsl:value-of select="@deltastat"/></td>
                  <td>
                    <xsl:for-each select="*[local-name()='MO']">
                      <xsl:if test="position() &gt; 1">, </xsl:if>
                      <xsl:value-of select="@name"/>
                    </xsl:for-each>
                  </td>
                </tr>
              </xsl:for-each>
            </tbody>
          </table>
        </xsl:when>
        <xsl:otherwise><p class="empty">No rows.</p></xsl:otherwise>
      </xsl:choose>
    </section>
  </xsl:template>

  <xsl:template match="*[local-name()='PREDICATE']">
    <p class="predicate"><xsl:value-of select="."/></p>
  </xsl:template>

  <!-- A cell holds its text, or the tables a parsed RESULTS value unfolds into. -->
  <xsl:template match="*" mode="cell">
    <xsl:choose>
      <xsl:when test="*[local-name()='TABLE' or local-name()='PREDICATE']">
        <xsl:apply-templates select="*[local-name()='PREDICATE' or local-name()='TABLE']"/>
      </xsl:when>
      <xsl:when test="string-length(.) = 16 and translate(., '0123456789', '') = ''
                      and substring(., 1, 1) &lt; 2
                      and (contains(translate(local-name(), 'time', 'TIME'), 'TIME')
                           or contains(translate(local-name(), 'tmsp', 'TMSP'), 'TMSTMP'))">
        <xsl:variable name="year"
            select="concat(substring('1920', 2 * substring(., 1, 1) + 1, 2), substring(., 2, 2))"/>
        <xsl:variable name="iso"
            select="concat($year, '-', substring(., 4, 2), '-', substring(., 6, 2), 'T',
                    substring(., 8, 2), ':', substring(., 10, 2), ':', substring(., 12, 2))"/>
        <xsl:value-of select="."/>
        <xsl:text> </xsl:text>
        <time class="iso" datetime="{$iso}"><xsl:value-of select="translate($iso, 'T', ' ')"/></time>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="."/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
