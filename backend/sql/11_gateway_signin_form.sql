-- The sign-in page's anti-forgery token: the digest of the token that the latest showing of a flow's
-- page put into its form (and into a cookie of the same browser). Local database only.
alter table auth.flow_state add column form_token_hash text;
