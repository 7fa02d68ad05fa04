-- The PostgreSQL part of a hub store, run after the tables of ../schema.sql were made with the
-- server's types (CHAR and NCHAR as bpchar, which compares without regard to trailing blanks as
-- COLLATE RTRIM does there; VARCHAR and NVARCHAR as text: widths are the client's, which cuts
-- values when it reads them). What follows is written there in SQLite's own terms.
-- Tables whose names begin with zwb_ are the store's own and cannot be reached by clients.

-- Status history keeps its rows in a table with an insertion sequence (the embedded store's
-- rowid), behind a view of the hub's columns that takes inserts, updates and deletes.
ALTER TABLE "Q9SRV.TSITSTSH" RENAME TO "zwb_base.Q9SRV.TSITSTSH";
ALTER TABLE "zwb_base.Q9SRV.TSITSTSH" ADD COLUMN zwb_seq bigserial;
CREATE VIEW "Q9SRV.TSITSTSH" AS
  SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT, RESULTS, LCLTMSTMP, GBLTMSTMP,
         LOCFLAG, NODE
    FROM "zwb_base.Q9SRV.TSITSTSH";

-- Current status: the latest status-history row per situation, origin node and atom.
CREATE VIEW "Q9SRV.ISITSTSH" AS
  SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT, RESULTS, LCLTMSTMP, GBLTMSTMP,
         LOCFLAG, NODE
    FROM "zwb_base.Q9SRV.TSITSTSH"
   WHERE zwb_seq IN (SELECT max(zwb_seq) FROM "zwb_base.Q9SRV.TSITSTSH"
                      GROUP BY rtrim(SITNAME), rtrim(ORIGINNODE), rtrim(ATOMIZE));

CREATE VIEW "Q9SRV.INODESTS" AS
  SELECT NODE, NODE AS ORIGINNODE, THRUNODE, Q9ONLINE, PRODUCT, VERSION, HOSTADDR, LSTDATE
    FROM "Q9SRV.TNODESTS";

-- An insert into the distribution access list whose OPERATION is R (start) or T (stop) is a
-- command: it records the situation's state on the node and adds no access-list row.
ALTER TABLE "ZWB.SITSTATE" ADD PRIMARY KEY (SITNAME, NODE);

CREATE FUNCTION zwb_activation() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF rtrim(NEW.OPERATION) IN ('R', 'T') THEN
    INSERT INTO "ZWB.SITSTATE" (SITNAME, NODE, STATE, OBJCLASS, LSTUSRPRF, LSTDATE)
      VALUES (rtrim(NEW.OBJNAME), rtrim(NEW.NODEL),
              CASE rtrim(NEW.OPERATION) WHEN 'R' THEN 'STARTED' ELSE 'STOPPED' END,
              NEW.OBJCLASS, NEW.LSTUSRPRF, NEW.LSTDATE)
      ON CONFLICT (SITNAME, NODE) DO UPDATE
        SET STATE = EXCLUDED.STATE, OBJCLASS = EXCLUDED.OBJCLASS,
            LSTUSRPRF = EXCLUDED.LSTUSRPRF, LSTDATE = EXCLUDED.LSTDATE;
    RETURN NULL;
  END IF;
  RETURN NEW;
END
$$;
CREATE TRIGGER "Q9SRV.TOBJACCL.OPERATION" BEFORE INSERT ON "Q9SRV.TOBJACCL"
  FOR EACH ROW EXECUTE FUNCTION zwb_activation();

-- Action tables: a select of Q9SRV.CLACTLCL or Q9SRV.CLACTRMT whose conditions give ACTSECURE
-- and CLCMD reads zwb_action(CLCMD) instead (the client's translation), which runs the command
-- and answers one row with the command and its return code, as the embedded store's action
-- tables do. The client sets zwb.actor (the requester the command is recorded under) and
-- zwb.stamp (its local time stamp) before such a statement.
CREATE FUNCTION zwb_overrides(sit text, parent xml, forcol text, forvalue text, isdef text,
                              path text) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  t xml;
  col text;
  val text;
BEGIN
  FOR t IN SELECT unnest(xpath(path, parent)) LOOP
    col := (xpath('string(/threshold/@column)', t))[1]::text;
    IF col IS NULL OR col = '' THEN
      RAISE EXCEPTION 'threshold without column';
    END IF;
    IF xpath_exists('/threshold/*', t) THEN
      RAISE EXCEPTION 'unexpected element in threshold';
    END IF;
    val := btrim((xpath('string(/threshold)', t))[1]::text, E' \t');
    DELETE FROM "ZWB.THRESH" WHERE SITNAME = sit AND COALESCE(KEYCOL, '') = forcol
       AND COALESCE(KEYVALUE, '') = forvalue AND THRCOL = col AND ISDEFAULT = isdef;
    INSERT INTO "ZWB.THRESH" (SITNAME, KEYCOL, KEYVALUE, THRCOL, THRVALUE, ISDEFAULT, ACTSECURE,
                              LCLTMSTMP)
      VALUES (sit, forcol, forvalue, col, val, isdef,
              btrim(coalesce(current_setting('zwb.actor', true), ''), E' \t'),
              current_setting('zwb.stamp', true));
  END LOOP;
END
$$;

CREATE FUNCTION zwb_action(command text)
  RETURNS TABLE (ACTSECURE bpchar, CLCMD text, RETCODE integer) LANGUAGE plpgsql AS $$
DECLARE
  actor text := coalesce(current_setting('zwb.actor', true), '');
  cmd text;
  body text;
  cat integer;
  msg integer;
  doc xml;
  s xml;
  k xml;
  sit text;
BEGIN
  IF command IS NULL THEN
    RETURN;
  END IF;
  cmd := ltrim(command, ' ');
  ACTSECURE := actor;
  CLCMD := command;
  RETCODE := 0;
  IF lower(left(cmd, 8)) = 'message:' THEN
    -- severity=S;Category=C;message=TEXT: the message is everything after its key.
    body := substr(cmd, 9);
    cat := strpos(body, ';Category=');
    msg := CASE WHEN cat > 0 THEN strpos(substr(body, cat), ';message=') ELSE 0 END;
    IF lower(left(body, 9)) <> 'severity=' OR cat = 0 OR msg = 0 THEN
      RAISE EXCEPTION 'console message command is not of the form severity=;Category=;message=';
    END IF;
    msg := cat + msg - 1;
    INSERT INTO "ZWB.CONSOLE" (SEVERITY, CATEGORY, MESSAGE, ACTSECURE, LCLTMSTMP)
      VALUES (btrim(substr(body, 10, cat - 10), E' \t'),
              btrim(substr(body, cat + 10, msg - cat - 10), E' \t'), substr(body, msg + 9),
              btrim(actor, E' \t'), current_setting('zwb.stamp', true));
  ELSIF lower(left(cmd, 7)) = 'thresh:' THEN
    body := substr(cmd, 8);
    IF body ~* '<!(DOCTYPE|ENTITY)' THEN
      RAISE EXCEPTION 'document type declarations are not accepted';
    END IF;
    IF NOT xml_is_well_formed_document(body) THEN
      RAISE EXCEPTION 'overrides document: not well-formed';
    END IF;
    doc := xmlparse(DOCUMENT body);
    IF NOT xpath_exists('/overrides', doc) THEN
      RAISE EXCEPTION 'the document element must be overrides';
    END IF;
    IF xpath_exists('/overrides/*[name() != ''situation'']'
                    ' | /overrides/situation/*[name() != ''threshold'' and name() != ''key'''
                    ' and name() != ''default'']'
                    ' | /overrides/situation/key/*[name() != ''threshold'']'
                    ' | /overrides/situation/default/*[name() != ''threshold'']', doc) THEN
      RAISE EXCEPTION 'unexpected element in the overrides document';
    END IF;
    FOR s IN SELECT unnest(xpath('/overrides/situation', doc)) LOOP
      sit := (xpath('string(/situation/@name)', s))[1]::text;
      IF sit IS NULL OR sit = '' THEN
        RAISE EXCEPTION 'situation without name';
      END IF;
      PERFORM zwb_overrides(sit, s, '', '', 'N', '/situation/threshold');
      PERFORM zwb_overrides(sit, s, '', '', 'Y', '/situation/default/threshold');
      FOR k IN SELECT unnest(xpath('/situation/key', s)) LOOP
        IF NOT xpath_exists('/key/@column', k) OR NOT xpath_exists('/key/@value', k)
           OR (xpath('string(/key/@column)', k))[1]::text = '' THEN
          RAISE EXCEPTION 'key needs column and value';
        END IF;
        PERFORM zwb_overrides(sit, k, (xpath('string(/key/@column)', k))[1]::text,
                              (xpath('string(/key/@value)', k))[1]::text, 'N', '/key/threshold');
      END LOOP;
    END LOOP;
  ELSE
    RETCODE := 4;  -- not a command of the store
  END IF;
  RETURN NEXT;
END
$$;
