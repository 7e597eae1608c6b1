<?xml version="1.0" encoding="UTF-8"?>
<!-- Copies a SOAP 1.1 message unchanged except for its Header element, which it drops: for a
     service or a client that rejects headers it does not understand. Install it as
     etc/envoy/xslt/input.xsl or output.xsl for envoy-xslt-filter. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="@*|node()">
    <xsl:copy><xsl:apply-templates select="@*|node()"/></xsl:copy>
  </xsl:template>
  <xsl:template match="soapenv:Header"/>
</xsl:stylesheet>
