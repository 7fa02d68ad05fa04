"""Results in the forms people and tools read (JSON, CSV, HTML), and faults that say why."""

import pytest


FAULTS = [
    # (SOAP body, fault code, fault string, text the detail holds)
    ("<QX_SQL><sql>SELEC nonsense</sql></QX_SQL>", "SOAP-ENV:Client", "Invalid object name",
     "only SELECT, INSERT, UPDATE and DELETE statements are accepted"),
    ("<QX_SQL><sql>SELECT THRUNODE FROM DEMO.CPU</sql></QX_SQL>", "SOAP-ENV:Server",
     "Unable to start request (301)", "no such column: THRUNODE"),
    ("<QX_SQL><sql>SELECT NODE FROM NOPE.NOTABLE</sql></QX_SQL>", "SOAP-ENV:Server",
     "Unable to start request (301)", "no such table: NOPE.NOTABLE"),
    ("<QX_Get><object>NoSuchObject</object></QX_Get>", "SOAP-ENV:Client",
     "Invalid object name", "NoSuchObject"),
    ("<QX_Get><table>DEMO.DISKS</table><filter>PCTUSED;ZZ;90</filter></QX_Get>",
     "SOAP-ENV:Client", "Invalid filter operator", "ZZ"),
]


@pytest.mark.parametrize("body,code,string,cause", FAULTS)
def test_faults_say_why(server, body, code, string, cause):
    server.expect_trace("Store error|Statement refused|unable to create request|Request Error|"
                        "Unable to start request|Unable to find table|Unknown filter operator|"
                        "Dynamically added")
    fault = server.soap(body).fault()
    assert fault is not None and fault[:2] == (code, string), fault
    assert cause in (fault[2] or ""), fault


def test_get_error_page_names_the_cause(server):
    server.expect_trace("Request failed|Store error|unable to create request|Request Error|"
                        "not found in atr files|Unknown filter operator")
    for query, status, cause in (("filter=NOPE;GE;90", 301, "no such column: NOPE"),
                                 ("filter=PCTUSED;ZZ;90", 5, "Invalid filter operator: ZZ")):
        r = server.get("/websql/?action=start&table=DEMO.DISKS&" + query)
        page = r.xml  # well-formed
        cells = [td.text for td in page.iter("TD")]
        assert cells[:3] == ["25", str(status), "Unable to start request."], r.text
        assert cause in cells[3], r.text
        assert page.find(".//LINK").get("href") == "zwbstyle.css"
