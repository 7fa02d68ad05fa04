"""A standard SOAP toolkit (zeep) built from the WSDL that the server itself serves."""

import pytest
import zeep
from lxml import etree
from zeep.plugins import HistoryPlugin

from conftest import USERS

BINDING = "{urn:quorvex-soap:websql}websqlBinding"
ROWS = "{urn:quorvex-soap:attributes}"


@pytest.fixture(scope="module")
def fault500_server(make_server):
    return make_server("fault500", env={"ZWB_SOAP_FAULT_STATUS": "500"})


def client(server, service="websql"):
    history = HistoryPlugin()
    c = zeep.Client(server.url("/%s/zwbsoap.wsdl" % service), plugins=[history])
    return c.create_service(BINDING, server.url("/%s/soap" % service)), history


def rows(result):
    tables = [t for t in result._value_1 if t.tag == ROWS + "TABLE"]
    assert len(tables) == 1, result
    return tables[0].get("name"), [{etree.QName(c).localname: c.text for c in row}
                                   for row in tables[0].iter(ROWS + "ROW")]


@pytest.mark.parametrize("setting", ["200", "500"])
def test_zeep_methods_and_faults(request, setting):
    server = request.getfixturevalue("server" if setting == "200" else "fault500_server")
    svc, history = client(server)

    table, got = rows(svc.QX_Get(object="Disk", attribute=["Mount_Point", "Space Used %"],
                                 afilter=["System_Name;EQ;gamma:DM"]))
    assert table == "DEMO.DISKS"
    assert got == [{"Mount_Point": "/", "SpaceUsed": "81"},
                   {"Mount_Point": "/var", "SpaceUsed": "47"},
                   {"Mount_Point": "/home", "SpaceUsed": "76"}]
    sent = etree.tostring(history.last_sent["envelope"]).decode()
    assert "<QX_Get>" in sent, sent

    table, got = rows(svc.QX_SQL(sql='SELECT NODE FROM Q9SRV.TNODESTS WHERE PRODUCT = "SM"'))
    assert (table, got) == ("Q9SRV.TNODESTS", [{"NODE": "REMOTE_EAST"}, {"NODE": "REMOTE_WEST"}])

    table, got = rows(svc.QX_Alert(name="E2E_Zeep_" + setting, source="zeep:DM",
                                   data="from zeep"))
    assert (table, got) == ("Q9SRV.TSITSTSH", [{"RC": "0"}])

    server.expect_trace("Not Found")
    with pytest.raises(zeep.exceptions.Fault) as fault:
        svc.QX_Get(object="Disk", attribute=["Nope"])
    assert fault.value.message == 'QX_Get attribute "Nope" Not Found.'
    assert fault.value.code == "SOAP-ENV:Client"
    assert history.last_received["http_headers"] is not None
    raw = server.soap("<QX_Get><object>Disk</object><attribute>Nope</attribute></QX_Get>")
    assert raw.status == int(setting)


def test_zeep_on_validating_hub(server):
    svc, _ = client(server, "secure")
    table, got = rows(svc.QX_Get(table="Q9SRV.TSITDESC", column=["SITNAME"], userid="bob",
                                 password=USERS["bob"], target="*HUB"))
    assert table == "Q9SRV.TSITDESC"
    assert [r["SITNAME"] for r in got] == ["DEMO_Disk_Full", "DEMO_High_CPU",
                                           "DEMO_Zombie_Process"]
    server.expect_trace("Must specify a Userid")
    with pytest.raises(zeep.exceptions.Fault) as fault:
        svc.QX_SQL(sql="SELECT SITNAME FROM Q9SRV.TSITDESC")
    assert fault.value.message == "Missing Userid or Password for TRV validation."
