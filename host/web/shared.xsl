<?xml version="1.0" encoding="utf-8"?>
<!-- The console's one stylesheet: every page is a "response" (header with
     server, request, session, process and menu, then the page's content) or
     the login page. Lists become tables, records two-column tables; the leak
     page gets its form and paging, the memory history an SVG chart. The same
     text runs in the browser's own XSLT and in the JavaScript engine of the
     shell at "/", so it keeps to XSLT 1.0 and plain XPath. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="utf-8" indent="no"/>

  <xsl:variable name="params" select="/response/header/request/parameters/parameter"/>
  <!-- The proof of intent every action link and form of the console carries. -->
  <xsl:variable name="token" select="/response/header/token"/>

  <xsl:template match="/">
    <html>
      <head>
        <meta charset="utf-8"/>
        <title>
          <xsl:value-of select="/response/content/title|/response/header/categories/category[active = 'yes']/subcategories/subcategory[active = 'yes']/name|/login/server/name"/>
          <xsl:text> - </xsl:text>
          <xsl:value-of select="/*/header/server/name|/login/server/abbreviation"/>
        </title>
        <style><xsl:call-template name="css"/></style>
      </head>
      <body>
        <xsl:apply-templates select="/response|/login"/>
      </body>
    </html>
  </xsl:template>

  <!-- Framing: server line, menu tabs, the content. -->
  <xsl:template match="response">
    <div class="frame">
      <xsl:apply-templates select="header/server"/>
      <xsl:apply-templates select="header/categories"/>
      <main>
        <h1>
          <xsl:choose>
            <xsl:when test="content/title"><xsl:value-of select="content/title"/></xsl:when>
            <xsl:otherwise>
              <xsl:value-of select="header/categories/category[active = 'yes']/subcategories/subcategory[active = 'yes']/name"/>
            </xsl:otherwise>
          </xsl:choose>
        </h1>
        <xsl:apply-templates select="content/*[name() != 'title']"/>
      </main>
      <xsl:apply-templates select="header/process"/>
    </div>
  </xsl:template>

  <xsl:template match="server">
    <header class="server">
      <span class="product"><xsl:value-of select="name"/></span>
      <span class="build">build <xsl:value-of select="build"/></span>
    </header>
  </xsl:template>

  <xsl:template match="process">
    <footer>
      <span>pid <xsl:value-of select="pid"/></span>
      <span><xsl:value-of select="user"/>@<xsl:value-of select="host"/></span>
      <span class="volatile">up <xsl:value-of select="uptime"/></span>
      <span class="volatile"><xsl:value-of select="../server/date"/></span>
    </footer>
  </xsl:template>

  <xsl:template match="categories">
    <nav class="menu">
      <xsl:for-each select="category">
        <div>
          <xsl:attribute name="class">category<xsl:if test="active = 'yes'"> active</xsl:if></xsl:attribute>
          <span class="category-name"><xsl:value-of select="name"/></span>
          <xsl:for-each select="subcategories/subcategory">
            <a href="{href}">
              <xsl:attribute name="class">tab<xsl:if test="active = 'yes' and ../../active = 'yes'"> active</xsl:if></xsl:attribute>
              <xsl:value-of select="name"/>
            </a>
          </xsl:for-each>
        </div>
      </xsl:for-each>
    </nav>
  </xsl:template>

  <!-- Generic shapes. -->
  <xsl:template name="label">
    <xsl:param name="name" select="name()"/>
    <xsl:value-of select="translate($name, '-', ' ')"/>
  </xsl:template>

  <xsl:template name="value">
    <xsl:choose>
      <xsl:when test="substring(name(), string-length(name()) - 5) = '-bytes'">
        <xsl:call-template name="bytes"/>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="."/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A byte figure in binary units (to a tenth from KiB on), the exact
       number on hover, so every page reads figures the same way. -->
  <xsl:template name="bytes">
    <!-- The figure, or by default the element in hand. Kept a node until
         read: the JavaScript engine evaluates the default even when a value
         is passed, and cannot take the number of a whole site element. -->
    <xsl:param name="n" select="."/>
    <xsl:variable name="value" select="number($n)"/>
    <xsl:variable name="size" select="number(translate(string($value), '-', ''))"/>
    <xsl:variable name="sign"><xsl:if test="$value &lt; 0">-</xsl:if></xsl:variable>
    <span class="bytes" title="{$value} bytes">
      <xsl:value-of select="$sign"/>
      <xsl:choose>
        <xsl:when test="$size &gt;= 1073741824"><xsl:value-of select="round($size div 107374182.4) div 10"/> GiB</xsl:when>
        <xsl:when test="$size &gt;= 1048576"><xsl:value-of select="round($size div 104857.6) div 10"/> MiB</xsl:when>
        <xsl:when test="$size &gt;= 1024"><xsl:value-of select="round($size div 102.4) div 10"/> KiB</xsl:when>
        <xsl:otherwise><xsl:value-of select="$size"/> B</xsl:otherwise>
      </xsl:choose>
    </span>
  </xsl:template>

  <xsl:template name="record">
    <table class="record">
      <xsl:for-each select="*">
        <tr>
          <th><xsl:call-template name="label"/></th>
          <td><xsl:call-template name="value"/></td>
        </tr>
      </xsl:for-each>
    </table>
  </xsl:template>

  <xsl:template name="list">
    <xsl:param name="rows" select="*"/>
    <table class="list">
      <thead>
        <tr>
          <xsl:for-each select="$rows[1]/*">
            <th><xsl:call-template name="label"/></th>
          </xsl:for-each>
        </tr>
      </thead>
      <tbody>
        <xsl:for-each select="$rows">
          <tr>
            <xsl:for-each select="*">
              <td><xsl:call-template name="value"/></td>
            </xsl:for-each>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
  </xsl:template>

  <xsl:template match="process-config|http-server|pmem">
    <xsl:call-template name="record"/>
  </xsl:template>

  <xsl:template match="environment-variables|zones|accounts|spaces|sections">
    <h2><xsl:call-template name="label"/></h2>
    <xsl:call-template name="list"/>
  </xsl:template>

  <xsl:template match="environment-variables" priority="2">
    <xsl:call-template name="list"/>
  </xsl:template>

  <xsl:template match="memory-module">
    <h2>PMEM</h2>
    <xsl:apply-templates select="pmem"/>
    <xsl:apply-templates select="zones|accounts|spaces"/>
  </xsl:template>

  <xsl:template match="section-types">
    <p>Current version <xsl:value-of select="current-version"/></p>
    <xsl:apply-templates select="sections"/>
  </xsl:template>

  <xsl:template match="error">
    <p class="error"><xsl:value-of select="."/></p>
  </xsl:template>

  <!-- Memory history: committed and allocated bytes per account as lines. -->
  <xsl:template match="memory-history">
    <!-- The time axis covers the samples there are, at least a minute, so the
         first minutes of a run fill the chart instead of a sliver of it. -->
    <xsl:variable name="span" select="series[1]/point[last()]/seconds"/>
    <xsl:variable name="window">
      <xsl:choose>
        <xsl:when test="number($span) &gt; 60"><xsl:value-of select="$span"/></xsl:when>
        <xsl:otherwise>60</xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="scale" select="scale-bytes"/>
    <p>
      <xsl:text>Up to the last </xsl:text><xsl:value-of select="window-seconds div 60"/>
      <xsl:text> minutes, one sample a second; scale </xsl:text>
      <xsl:value-of select="round($scale div 1048576)"/><xsl:text> MiB.</xsl:text>
    </p>
    <svg class="chart" width="720" height="260" viewBox="0 0 720 260">
      <rect x="50" y="10" width="660" height="220" class="plot"/>
      <text x="45" y="16" class="axis" text-anchor="end"><xsl:value-of select="round($scale div 1048576)"/></text>
      <text x="45" y="230" class="axis" text-anchor="end">0</text>
      <text x="50" y="250" class="axis">-<xsl:value-of select="floor($window div 60)"/> min <xsl:value-of select="$window mod 60"/> s</text>
      <text x="710" y="250" class="axis" text-anchor="end">now</text>
      <xsl:for-each select="series">
        <xsl:variable name="last" select="point[last()]/seconds"/>
        <polyline class="series s{position()}" fill="none">
          <xsl:attribute name="points">
            <xsl:for-each select="point">
              <xsl:value-of select="round(710 - ($last - seconds) * 660 div $window)"/>
              <xsl:text>,</xsl:text>
              <xsl:value-of select="round(230 - bytes * 220 div $scale)"/>
              <xsl:text> </xsl:text>
            </xsl:for-each>
          </xsl:attribute>
        </polyline>
      </xsl:for-each>
    </svg>
    <table class="list legend">
      <thead><tr><th>series</th><th>account</th><th>kind</th><th>samples</th><th>now</th></tr></thead>
      <tbody>
        <xsl:for-each select="series">
          <tr>
            <td><span class="swatch s{position()}">&#x25A0;</span></td>
            <td><xsl:value-of select="account"/></td>
            <td><xsl:value-of select="kind"/></td>
            <td class="volatile"><xsl:value-of select="count(point)"/></td>
            <td class="volatile"><xsl:call-template name="bytes"><xsl:with-param name="n" select="number(point[last()]/bytes)"/></xsl:call-template></td>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
  </xsl:template>

  <!-- Leak detection. -->
  <xsl:template name="param">
    <xsl:param name="name"/>
    <xsl:param name="default" select="''"/>
    <xsl:variable name="given" select="$params[name = $name]/value"/>
    <xsl:choose>
      <xsl:when test="string($given) != ''"><xsl:value-of select="$given"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="$default"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="option">
    <xsl:param name="value"/>
    <xsl:param name="current"/>
    <xsl:param name="text"/>
    <option value="{$value}">
      <xsl:if test="$value = $current"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
      <xsl:value-of select="$text"/>
    </option>
  </xsl:template>

  <xsl:template match="leak-detection">
    <xsl:variable name="type"><xsl:call-template name="param"><xsl:with-param name="name" select="'type'"/><xsl:with-param name="default" select="'all'"/></xsl:call-template></xsl:variable>
    <xsl:variable name="show"><xsl:call-template name="param"><xsl:with-param name="name" select="'show'"/><xsl:with-param name="default" select="'0'"/></xsl:call-template></xsl:variable>
    <xsl:variable name="sort"><xsl:call-template name="param"><xsl:with-param name="name" select="'sort'"/><xsl:with-param name="default" select="'0'"/></xsl:call-template></xsl:variable>
    <xsl:variable name="view" select="concat('type=', $type, '&amp;show=', $show)"/>
    <!-- The action pages send the browser back to this page: a local path
         with this view's settings, escaped to travel as one parameter. -->
    <xsl:variable name="back">
      <xsl:value-of select="concat('/leak/sites%3Ftype%3D', $type, '%26show%3D', $show, '%26sort%3D', $sort)"/>
      <xsl:if test="leak-sites/pagination">
        <xsl:value-of select="concat('%26start%3D', leak-sites/pagination/start, '%26stride%3D', leak-sites/pagination/stride)"/>
      </xsl:if>
    </xsl:variable>
    <p class="leak-state">
      <xsl:text>Tracking is </xsl:text>
      <strong><xsl:choose><xsl:when test="enabled = 'true'">on</xsl:when><xsl:otherwise>off</xsl:otherwise></xsl:choose></strong>
      <xsl:if test="fstopped = 'true'"> (stopped by force)</xsl:if>
      <xsl:text>. </xsl:text>
      <xsl:choose>
        <xsl:when test="enabled = 'true'"><a class="action button" href="/leak/enable?value=false&amp;token={$token}&amp;referer={$back}">Disable</a></xsl:when>
        <xsl:otherwise><a class="action button" href="/leak/enable?value=true&amp;token={$token}&amp;referer={$back}">Enable</a></xsl:otherwise>
      </xsl:choose>
      <a class="action button" href="/leak/reset?token={$token}&amp;referer={$back}">Reset</a>
      <xsl:if test="enabled = 'true'"><a class="action button" href="/leak/baseline?token={$token}&amp;referer={$back}">Set baseline</a></xsl:if>
      <xsl:if test="enabled = 'true'"><a class="button" href="/leak/sites.txt?{$view}&amp;sort={$sort}" target="_blank">Text</a></xsl:if>
    </p>
    <p class="leak-mode">
      <xsl:choose>
        <xsl:when test="sample-bytes">Sampling one heap allocation per <xsl:value-of select="sample-bytes"/> bytes: counts and bytes are estimates. <a class="action button" href="/leak/enable?value=true&amp;sample_bytes=0&amp;referer={$back}">Track exactly</a></xsl:when>
        <xsl:otherwise>Exact: every allocation is recorded. <a class="action button" href="/leak/enable?value=true&amp;sample_bytes=524288&amp;referer={$back}">Sample per 512 KiB</a></xsl:otherwise>
      </xsl:choose>
    </p>
    <xsl:if test="interposer-needed">
      <p class="leak-needs">Tracking needs <code><xsl:value-of select="interposer-needed/library"/></code> loaded ahead of the C library. Start the program with: <code><xsl:value-of select="interposer-needed/command"/></code></p>
    </xsl:if>
    <form class="leak-form" method="get" action="/leak/sites">
      <label>Type <select name="type">
        <xsl:call-template name="option"><xsl:with-param name="value" select="'all'"/><xsl:with-param name="current" select="$type"/><xsl:with-param name="text" select="'all'"/></xsl:call-template>
        <xsl:call-template name="option"><xsl:with-param name="value" select="'malloc'"/><xsl:with-param name="current" select="$type"/><xsl:with-param name="text" select="'malloc'"/></xsl:call-template>
        <xsl:call-template name="option"><xsl:with-param name="value" select="'mmap_2m'"/><xsl:with-param name="current" select="$type"/><xsl:with-param name="text" select="'mmap 2 MiB pages'"/></xsl:call-template>
        <xsl:call-template name="option"><xsl:with-param name="value" select="'mmap_4k'"/><xsl:with-param name="current" select="$type"/><xsl:with-param name="text" select="'mmap 4 KiB pages'"/></xsl:call-template>
      </select></label>
      <label>Filter <select name="show">
        <xsl:call-template name="option"><xsl:with-param name="value" select="'0'"/><xsl:with-param name="current" select="$show"/><xsl:with-param name="text" select="'all sites'"/></xsl:call-template>
        <xsl:call-template name="option"><xsl:with-param name="value" select="'1'"/><xsl:with-param name="current" select="$show"/><xsl:with-param name="text" select="'with live allocations'"/></xsl:call-template>
        <xsl:call-template name="option"><xsl:with-param name="value" select="'2'"/><xsl:with-param name="current" select="$show"/><xsl:with-param name="text" select="'never freed'"/></xsl:call-template>
      </select></label>
      <label>Sort <select name="sort">
        <xsl:call-template name="option"><xsl:with-param name="value" select="'0'"/><xsl:with-param name="current" select="$sort"/><xsl:with-param name="text" select="'live bytes'"/></xsl:call-template>
        <xsl:call-template name="option"><xsl:with-param name="value" select="'1'"/><xsl:with-param name="current" select="$sort"/><xsl:with-param name="text" select="'live count'"/></xsl:call-template>
        <xsl:call-template name="option"><xsl:with-param name="value" select="'2'"/><xsl:with-param name="current" select="$sort"/><xsl:with-param name="text" select="'alloc bytes'"/></xsl:call-template>
        <xsl:call-template name="option"><xsl:with-param name="value" select="'3'"/><xsl:with-param name="current" select="$sort"/><xsl:with-param name="text" select="'alloc count'"/></xsl:call-template>
        <xsl:call-template name="option"><xsl:with-param name="value" select="'4'"/><xsl:with-param name="current" select="$sort"/><xsl:with-param name="text" select="'dealloc bytes'"/></xsl:call-template>
        <xsl:call-template name="option"><xsl:with-param name="value" select="'5'"/><xsl:with-param name="current" select="$sort"/><xsl:with-param name="text" select="'dealloc count'"/></xsl:call-template>
        <xsl:if test="../leak-growth">
          <xsl:call-template name="option"><xsl:with-param name="value" select="'8'"/><xsl:with-param name="current" select="$sort"/><xsl:with-param name="text" select="'growth bytes'"/></xsl:call-template>
          <xsl:call-template name="option"><xsl:with-param name="value" select="'9'"/><xsl:with-param name="current" select="$sort"/><xsl:with-param name="text" select="'growth count'"/></xsl:call-template>
        </xsl:if>
      </select></label>
      <label>Start <input name="start" size="5" value="{leak-sites/pagination/start}"/></label>
      <label>Rows <input name="stride" size="5" value="{leak-sites/pagination/stride}"/></label>
      <button type="submit">Show</button>
    </form>
    <xsl:if test="leak-sites">
      <xsl:call-template name="leak-flamegraph"><xsl:with-param name="view" select="$view"/></xsl:call-template>
    </xsl:if>
    <xsl:apply-templates select="leak-sites|leak-site">
      <xsl:with-param name="filter" select="$view"/>
      <xsl:with-param name="view" select="concat($view, '&amp;sort=', $sort)"/>
    </xsl:apply-templates>
  </xsl:template>

  <xsl:template match="leak-sites">
    <xsl:param name="filter"/>
    <xsl:param name="view"/>
    <!-- With a baseline the page's sites come with their growth. -->
    <xsl:variable name="growth" select="../../leak-growth"/>
    <xsl:variable name="listed" select="(. | $growth)[last()]"/>
    <xsl:variable name="start" select="number($listed/pagination/start)"/>
    <xsl:variable name="stride" select="number($listed/pagination/stride)"/>
    <xsl:variable name="count" select="number($listed/pagination/count)"/>
    <h2>Totals</h2>
    <xsl:call-template name="list"><xsl:with-param name="rows" select="leak-totals/leak-type-totals"/></xsl:call-template>
    <h2>Sites</h2>
    <xsl:if test="$growth">
      <p class="baseline">Baseline set <span class="baseline-time"><xsl:value-of select="$growth/baseline-time"/></span>;
        growth is what is live now minus what was live then.</p>
    </xsl:if>
    <p class="pager">
      <xsl:text>Sites </xsl:text>
      <span class="volatile">
        <xsl:value-of select="$start"/><xsl:text> to </xsl:text>
        <xsl:choose>
          <xsl:when test="$start + $stride - 1 &lt; $count"><xsl:value-of select="$start + $stride - 1"/></xsl:when>
          <xsl:otherwise><xsl:value-of select="$count"/></xsl:otherwise>
        </xsl:choose>
        <xsl:text> of </xsl:text><xsl:value-of select="$count"/>
      </span>
      <xsl:if test="$start &gt; 1">
        <xsl:variable name="back">
          <xsl:choose><xsl:when test="$start - $stride &gt; 1"><xsl:value-of select="$start - $stride"/></xsl:when><xsl:otherwise>1</xsl:otherwise></xsl:choose>
        </xsl:variable>
        <a class="button" href="/leak/sites?{$view}&amp;start={$back}&amp;stride={$stride}">Previous</a>
      </xsl:if>
      <xsl:if test="$start + $stride &lt;= $count">
        <a class="button" href="/leak/sites?{$view}&amp;start={$start + $stride}&amp;stride={$stride}">Next</a>
      </xsl:if>
    </p>
    <table class="list sites">
      <thead>
        <tr>
          <th>#</th><th>id</th><th>type</th>
          <th><a href="/leak/sites?{$filter}&amp;sort=3">alloc count</a></th>
          <th><a href="/leak/sites?{$filter}&amp;sort=2">alloc bytes</a></th>
          <th><a href="/leak/sites?{$filter}&amp;sort=5">dealloc count</a></th>
          <th><a href="/leak/sites?{$filter}&amp;sort=4">dealloc bytes</a></th>
          <th><a href="/leak/sites?{$filter}&amp;sort=0">live bytes</a></th>
          <xsl:if test="$growth">
            <th><a href="/leak/sites?{$filter}&amp;sort=8">growth bytes</a></th>
            <th><a href="/leak/sites?{$filter}&amp;sort=9">growth count</a></th>
          </xsl:if>
          <th>frames</th>
        </tr>
      </thead>
      <tbody>
        <xsl:for-each select="$listed/leak-site">
          <tr class="site">
            <td class="rank"><xsl:value-of select="$start + position() - 1"/></td>
            <xsl:apply-templates select="." mode="cells"/>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
  </xsl:template>

  <xsl:template match="leak-site" mode="cells">
    <td><a href="/leak/sites?id={id}"><xsl:value-of select="id"/></a></td>
    <td><xsl:value-of select="type"/></td>
    <td class="num alloc-count"><xsl:value-of select="alloc-count"/></td>
    <td class="num"><xsl:call-template name="bytes"><xsl:with-param name="n" select="number(alloc-bytes)"/></xsl:call-template></td>
    <td class="num"><xsl:value-of select="dealloc-count"/></td>
    <td class="num"><xsl:call-template name="bytes"><xsl:with-param name="n" select="number(dealloc-bytes)"/></xsl:call-template></td>
    <td class="num live-bytes"><xsl:call-template name="bytes"><xsl:with-param name="n" select="alloc-bytes - dealloc-bytes - release-bytes"/></xsl:call-template></td>
    <xsl:if test="growth-bytes">
      <td class="num growth-bytes"><xsl:call-template name="bytes"><xsl:with-param name="n" select="number(growth-bytes)"/></xsl:call-template></td>
      <td class="num growth-count"><xsl:value-of select="growth-count"/></td>
    </xsl:if>
    <td class="frames">
      <xsl:for-each select="frames/frame">
        <div class="frame-line">
          <xsl:choose>
            <xsl:when test="string(name) != ''"><xsl:value-of select="name"/></xsl:when>
            <xsl:otherwise>?</xsl:otherwise>
          </xsl:choose>
          <xsl:if test="string(rpc) != ''"><span class="rpc"><xsl:text> </xsl:text><xsl:value-of select="rpc"/></span></xsl:if>
        </div>
      </xsl:for-each>
    </td>
  </xsl:template>

  <!-- The flame graph of the page's type and filter as an image; opened as
       a document its frames are links that zoom. The date keeps a live
       page's image fresh. -->
  <xsl:template name="leak-flamegraph">
    <xsl:param name="view"/>
    <xsl:variable name="svg" select="concat('/leak/flamegraph.svg?', $view)"/>
    <section class="flamegraph">
      <h2>Flame graph of live bytes</h2>
      <p class="flamegraph-links">
        <a class="button" href="{$svg}" target="_blank">Open to zoom</a>
        <a class="button" href="/leak/sites.folded?{$view}" target="_blank">Folded stacks</a>
        <xsl:if test="../leak-growth">
          <a class="button" href="{$svg}&amp;base=1" target="_blank">Growth since the baseline</a>
        </xsl:if>
        <a class="button" href="/leak/profile.pb?{$view}" target="_blank">pprof profile</a>
      </p>
      <a class="flamegraph-link" href="{$svg}" target="_blank">
        <img class="flamegraph" alt="Flame graph of live bytes" src="{$svg}&amp;at={translate(/response/header/server/date, ' :', '__')}"/>
      </a>
    </section>
  </xsl:template>

  <xsl:template match="leak-growth"/>

  <xsl:template match="leak-site">
    <h2>Site <xsl:value-of select="id"/></h2>
    <table class="list sites">
      <thead><tr><th>id</th><th>type</th><th>alloc count</th><th>alloc bytes</th><th>dealloc count</th>
        <th>dealloc bytes</th><th>live bytes</th><th>frames</th></tr></thead>
      <tbody><tr class="site"><xsl:apply-templates select="." mode="cells"/></tr></tbody>
    </table>
    <p><a href="/leak/sites">All sites</a></p>
  </xsl:template>

  <!-- Login. -->
  <xsl:template match="login">
    <div class="frame">
      <xsl:apply-templates select="server"/>
      <main>
        <h1>Log in</h1>
        <xsl:if test="request/message"><p class="error"><xsl:value-of select="request/message"/></p></xsl:if>
        <form class="login" method="post" action="/process_login">
          <input type="hidden" name="uri" value="{request/uri}"/>
          <label>User <input name="username" autocomplete="username"/></label>
          <label>Password <input name="password" type="password" autocomplete="current-password"/></label>
          <button type="submit">Log in</button>
        </form>
      </main>
    </div>
  </xsl:template>

  <xsl:template name="css">
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #1d2330; background: #f4f5f8; }
.frame { max-width: 1100px; margin: 0 auto; padding: 0 16px 24px; }
header.server { display: flex; justify-content: space-between; padding: 12px 0 6px; }
.product { font-weight: 600; font-size: 16px; }
.build { color: #667; }
nav.menu { display: flex; flex-wrap: wrap; gap: 6px 18px; border-bottom: 2px solid #2f5fa7; padding-bottom: 6px; }
.category-name { color: #667; margin-right: 6px; font-size: 12px; text-transform: uppercase; }
a.tab { display: inline-block; padding: 4px 10px; border-radius: 4px 4px 0 0; text-decoration: none; color: #2f5fa7; }
a.tab.active { background: #2f5fa7; color: #fff; }
main { background: #fff; padding: 8px 16px 16px; border-radius: 0 0 6px 6px; box-shadow: 0 1px 2px #0002; }
h1 { font-size: 20px; margin: 8px 0 12px; }
h2 { font-size: 15px; margin: 16px 0 6px; }
table { border-collapse: collapse; margin-bottom: 8px; }
th, td { border: 1px solid #d8dbe2; padding: 3px 8px; text-align: left; vertical-align: top; }
table.list { max-width: 100%; }
td { overflow-wrap: anywhere; }
thead th, table.record th { background: #eef1f6; font-weight: 600; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.frames { font-family: ui-monospace, monospace; font-size: 12px; }
.rpc { color: #889; }
.error { color: #a02020; font-weight: 600; }
a.button, button { display: inline-block; margin: 0 4px; padding: 3px 10px; border: 1px solid #2f5fa7; border-radius: 4px;
  background: #fff; color: #2f5fa7; text-decoration: none; font: inherit; cursor: pointer; }
form.leak-form label, form.login label { margin-right: 12px; }
svg.chart { background: #fff; }
svg .plot { fill: #fafbfd; stroke: #c8ccd6; }
svg .axis { font-size: 11px; fill: #667; }
polyline.series { stroke-width: 2; }
.s1 { stroke: #2f5fa7; color: #2f5fa7; } .s2 { stroke: #7fb0f0; color: #7fb0f0; }
.s3 { stroke: #c0502a; color: #c0502a; } .s4 { stroke: #f0a070; color: #f0a070; }
img.flamegraph { max-width: 100%; border: 1px solid #d8dbe2; }
span.bytes { cursor: help; }
footer { display: flex; gap: 16px; color: #667; font-size: 12px; padding-top: 8px; }
  </xsl:template>
</xsl:stylesheet>
