"""`websql serve --hosted`: the host process's own hub store is the local hub, served as
"soap" next to the hubs of the hub list file, and the stop waits for the main routine."""

from conftest import USERS

GET = ("<QX_Get><object>Disk</object><attribute>Mount_Point</attribute>"
       "<afilter>System_Name;EQ;delta:DM</afilter>%s</QX_Get>")


def test_hosted_mode(make_server):
    s = make_server("hosted", hosted=True, store="secure", env={"ZWB_VALIDATE": "YES"})
    creds = "<userid>alice</userid><password>%s</password>" % USERS["alice"]
    r = s.soap(GET % creds, service="soap")
    assert r.fault() is None, r.text
    assert [x["Mount_Point"] for x in r.rows()] == ["/", "/var", "/home"]
    # The local hub is chosen by its alias, its node name, from any service.
    r = s.soap(GET % ("<hub>HUB_SECURE</hub>" + creds), service="websql")
    assert r.fault() is None, r.text
    s.expect_trace("Must specify a Userid")
    r = s.soap(GET % "", service="soap")
    assert r.fault()[1] == "Missing Userid or Password for TRV validation."
    # The hubs of the hub list file are served as well.
    r = s.soap(GET % "", service="websql")
    assert r.fault() is None, r.text
    assert s.get("/soap/zwbhsoap.htm").status == 200
    s.stop()
